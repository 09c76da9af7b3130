#include "Utils/CKyrFileLogCompressor.h"

#include <vector>

#include "Platform/KyrThread.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/KyrGzip.h"

namespace {
// The plain file may be held open for a moment (a reader of the log): retry its deletion this long.
constexpr double kDeleteWaitSeconds = 5.0;
} // namespace

CKyrFileLogCompressor::CKyrFileLogCompressor(double period)
    : m_period(period), m_stopEvent(true), m_queue(false)
{
}

CKyrFileLogCompressor::~CKyrFileLogCompressor() { m_queue.Clear(); }

void CKyrFileLogCompressor::Queue(const std::wstring& path) { m_queue.Push(path); }

uint32_t CKyrFileLogCompressor::Run()
{
    SetCurrentThreadName("KyrFileLogCompressorThread");
    if (IKyrEnv* env = KyrEnv())
        env->LockMonRegisterThread("KyrFileLogCompressorThread");
    CKyrMtWaiter waiter;
    waiter.Add(m_stopEvent.GetHandle());
    // At most one file per period; the stop event (or a failed wait) ends the loop.
    while (waiter.Wait(false, m_period) == 258) {
        std::wstring path = m_queue.Pop();
        if (!path.empty())
            CompressFile(path);
    }
    return 0;
}

void CKyrFileLogCompressor::Stop()
{
    m_stopEvent.Set();
    if (GetThreadId() == 0 || GetThreadId() == KyrGetCurrentThreadId())
        return;
    CKyrMtWaiter waiter;
    waiter.Add(GetHandle());
    waiter.Wait(false, 1e10);
}

bool CKyrFileLogCompressor::CompressFile(const std::wstring& path)
{
    std::vector<char> plain;
    if (!CKyrFile::ReadAll(path, plain))
        return false;
    std::vector<char> packed;
    if (!KyrGzipCompress(plain, packed))
        return false;
    std::wstring packedPath = path + L"." + L"gz";
    if (!CKyrFile::WriteAll(packedPath, packed)) {
        // A cut-short archive must not stand beside the plain file it failed to replace.
        CKyrFile::ForceDelete(packedPath);
        return false;
    }
    return CKyrFile::Delete(path, false, true, false, kDeleteWaitSeconds);
}
