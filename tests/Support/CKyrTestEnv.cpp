/*
 * Gives a test random values, a captured log, a temporary root folder and counters of lock-monitor
 * calls. Install makes the environment current and attaches the capture to a new log;
 * UnexpectedAsserts later compares the captured assert lines with the fragments registered through
 * ExpectKyrAssert. The destructor uninstalls the environment and deletes the root folder if one
 * was made. One mutex guards the expected fragments, the creation of the root folder and the
 * thread names; the lock-monitor hooks do not take it.
 */
#include "tests/Support/CKyrTestEnv.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <thread>
#include <zlib.h>

#include "Platform/KyrClock.h"
#include "Utils/CKyrStrConversion.h"

bool CKyrTestRandom::GenRandom(unsigned char* buffer, int size)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (int i = 0; i < size; ++i)
        buffer[i] = static_cast<unsigned char>(m_engine());
    return true;
}

int CKyrTestRandom::RandomInt(int min, int max)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::uniform_int_distribution<int>(min, max)(m_engine);
}

float CKyrTestRandom::RandomFloat()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(m_engine);
}

float CKyrTestRandom::RandomFloatRange(float min, float max) { return min + (max - min) * RandomFloat(); }

// Draws with a standard deviation of 1 and rejects values outside min..max. After 1000 misses it
// returns the mean clamped to the range: mean 50 with 0..10 gives 10.
float CKyrTestRandom::RandomNormal(float mean, float min, float max)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        float value = mean + normal(m_engine);
        if (value >= min && value <= max)
            return value;
    }
    return std::fmin(std::fmax(mean, min), max);
}

bool CKyrTestRandom::GenerateToken(std::wstring& token)
{
    static const wchar_t kAlphabet[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    token.clear();
    // RandomInt takes the non-recursive m_mutex for each character, so this method must not hold
    // it.
    for (int i = 0; i < TOKEN_SIZE; ++i)
        token += kAlphabet[RandomInt(0, 35)];
    return true;
}

CKyrTestEnv::CKyrTestEnv()
    : m_settings(new CKyrTestSettings()), m_capture(new CKyrTestLogCapture()), m_random(new CKyrTestRandom())
{
}

CKyrTestEnv::~CKyrTestEnv()
{
    Uninstall();
    if (!m_rootPath.empty()) {
        // FTW_DEPTH visits a folder's contents before the folder, which remove needs to find
        // empty; FTW_PHYS keeps the walk from following symbolic links out of the tree.
        nftw(
            m_rootPath.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
}

void CKyrTestEnv::Install()
{
    KyrSetEnv(this);
    m_log = new CKyrLog();
    m_log->AddOutput(m_capture.Get());
}

void CKyrTestEnv::SetLog(const CKyrSmartPtr<CKyrLog>& log)
{
    m_log = log;
    m_log->AddOutput(m_capture.Get());
}

void CKyrTestEnv::Uninstall()
{
    // Clears the current environment only if it is still this one, so destroying an older
    // environment leaves a newer one installed.
    if (KyrEnv() == this)
        KyrSetEnv(nullptr);
}

int CKyrTestEnv::ExpectKyrAssert(const std::string& fragment)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_expectedAsserts.push_back(fragment);
    }
    // The count at the time of the call, which a test can compare with a later one. Here the
    // fragment must directly follow the prefix, while UnexpectedAsserts accepts it anywhere in the
    // line.
    return m_capture->Count("KyrAssert: " + fragment);
}

std::vector<std::string> CKyrTestEnv::UnexpectedAsserts()
{
    std::vector<std::string> expected;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        expected = m_expectedAsserts;
    }
    std::vector<std::string> result;
    for (const auto& line : m_capture->Lines()) {
        if (line.text.find("KyrAssert:") == std::string::npos)
            continue;
        bool covered = false;
        // One fragment covers any number of asserts, and an empty fragment covers them all.
        for (const auto& fragment : expected)
            covered = covered || line.text.find(fragment) != std::string::npos;
        if (!covered)
            result.push_back(line.line);
    }
    return result;
}

uint32_t CKyrTestEnv::CalcCrc32(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0;
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(strlen(text))));
}

std::string CKyrTestEnv::RootFolderPath()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_rootPath.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kyrtest.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, terminated copy. If it
        // fails, m_rootPath stays empty and the next call tries again.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            m_rootPath = buffer.data();
            m_rootWide = CKyrStrConversion::Utf8ToWide(m_rootPath);
        }
    }
    return m_rootPath;
}

const wchar_t* CKyrTestEnv::GetRootFolder()
{
    RootFolderPath();
    return m_rootWide.c_str();
}

void CKyrTestEnv::LockMonRegisterThread(const char* threadName)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_registeredThreads.push_back(threadName != nullptr ? threadName : "");
}

std::vector<std::string> CKyrTestEnv::RegisteredThreads()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_registeredThreads;
}

void* CKyrTestEnv::LockMonBeforeLock(const char* function, int line)
{
    ++m_beforeLockCalls;
    // Without a checker the handle is null, and the two hooks below skip null handles, so a lock
    // taken before a checker was set is not reported to it on release.
    CKyrMtLockMonChecker* checker = m_lockMonitor.load();
    return checker != nullptr ? checker->BeforeLock(function, line) : nullptr;
}

void CKyrTestEnv::LockMonLocked(void* handle)
{
    ++m_lockedCalls;
    if (CKyrMtLockMonChecker* checker = m_lockMonitor.load(); checker != nullptr && handle != nullptr)
        checker->Locked(handle);
}

void CKyrTestEnv::LockMonUnlocked(void* handle)
{
    ++m_unlockedCalls;
    if (CKyrMtLockMonChecker* checker = m_lockMonitor.load(); checker != nullptr && handle != nullptr)
        checker->Unlocked(handle);
}

void CKyrTestEnv::StackTracerCheckPoint(const char*, int, bool) { ++m_checkPointCalls; }

void KyrDumpCapturedLogOnRequest()
{
    // Any value of the variable, even an empty one, turns the dump on.
    if (!getenv("KYR_DUMP_LOG"))
        return;
    for (const auto& line : KyrTestEnv().Capture().Lines())
        fprintf(stderr, "%s", line.line.c_str());
}

void CKyrTestNoEnv::Pass(double seconds)
{
    const double end = KyrMonotonicSeconds() + seconds;
    while (KyrMonotonicSeconds() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
