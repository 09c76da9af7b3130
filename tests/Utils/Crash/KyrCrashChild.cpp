// A program that crashes on purpose: KyrCrashChild <mode> <root folder>. It installs the unhandled-
// exception handlers before main, as the application does, runs with an environment whose root folder
// is the given one and whose log goes to standard error, then fails in the way the mode names.
// Reaching the end of main (exit code 0) means the crash did not happen.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Utils/CKyrLog.h"
#include "Utils/CKyrMtLockMonChecker.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrUnhandledException.h"
#include "Utils/IKyrEnv.h"
#include "tests/Support/CKyrPlainEnv.h"

// The pure call's classes have external linkage: within one file the compiler would see every
// override, treat the pure function as unreachable and call the only override instead.
namespace KyrCrashChildPureCall {

class CBase;
// Read back through a volatile pointer, so that the call below is a real virtual call at any
// optimisation level (the compiler cannot know the object's type).
CBase* volatile g_underConstruction = nullptr;

class CBase
{
public:
    CBase()
    {
        g_underConstruction = this;
        CallPure();
    }
    virtual ~CBase() = default;
    static void CallPure();
    virtual void Pure() = 0;
};

__attribute__((noinline)) void CBase::CallPure() { g_underConstruction->Pure(); }

class CDerived : public CBase
{
public:
    void Pure() override {}
};

} // namespace KyrCrashChildPureCall

namespace {

// Installed before main runs, like the application's static initialisation does.
const bool g_handlersInstalled = (KyrInstallUnhandledExceptionHandlers(), true);

class CStderrOutput : public IKyrLogOutput
{
public:
    void Write(const CLogMessage& message) override
    {
        std::string line = CKyrStrConversion::WideToUtf8(message.FormatLine());
        fwrite(line.data(), 1, line.size(), stderr);
        fflush(stderr);
    }
};

class CChildEnv : public CKyrPlainEnv
{
public:
    explicit CChildEnv(const char* root) : CKyrPlainEnv(CKyrStrConversion::Utf8ToWide(root)) {}

    // The child's clock moves only when the scenario sets it (the lock monitor's limits).
    double GetAppTime() override { return m_time.load(); }
    double GetTime() override { return m_time.load(); }
    void LockMonRegisterThread(const char* name) override { m_checker->RegisterThread(name); }
    void* LockMonBeforeLock(const char* function, int line) override { return m_checker->BeforeLock(function, line); }
    void LockMonLocked(void* handle) override { m_checker->Locked(handle); }
    void LockMonUnlocked(void* handle) override { m_checker->Unlocked(handle); }
    void LockMonCheckLocks() override { m_checker->CheckLocks(); }

    std::atomic<double> m_time{1000.0};
    CKyrSmartPtr<CKyrMtLockMonChecker> m_checker{new CKyrMtLockMonChecker()};
};

class CNoDumpPolicy : public CKyrUnhandledException
{
public:
    bool IsDumpEnabled() override { return false; }
};

volatile int g_never = -1;

// Writes to address 16 (not null, which the sanitizers would catch first); the volatile pointer keeps
// the compiler from reasoning about the address.
void Segfault()
{
    volatile int* volatile target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16));
    *target = 1;
}

__attribute__((noinline)) int Recurse(volatile char* previous, int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    frame[sizeof(frame) - 1] = previous != nullptr ? previous[0] : 0;
    if (depth == g_never)
        return 0;
    return Recurse(frame, depth + 1) + frame[5];
}

// A worker thread (started by the thread wrapper, so it has an alternate signal stack) that fails.
class CCrashingThread : public CKyrMtThread
{
public:
    explicit CCrashingThread(bool overflow) : m_overflow(overflow) {}
    uint32_t Run() override
    {
        SetCurrentThreadName("KyrCrashWorker");
        if (m_overflow)
            return static_cast<uint32_t>(Recurse(nullptr, 0));
        Segfault();
        return 0;
    }

private:
    bool m_overflow;
};

void CrashOnWorker(bool overflow)
{
    CKyrSmartPtr<CKyrMtThreadWrapper> wrapper(new CKyrMtThreadWrapper());
    CKyrSmartPtr<CCrashingThread> thread(new CCrashingThread(overflow));
    if (wrapper->Start(thread.Get(), false) == 0)
        return;
    CKyrMtWaiter waiter;
    waiter.Add(thread->GetHandle());
    waiter.Wait(false, 1e10);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || !g_handlersInstalled)
        return 2;
    setlocale(LC_ALL, "C.UTF-8");
    CKyrSmartPtr<CChildEnv> env(new CChildEnv(argv[2]));
    KyrSetEnv(env);
    env->m_log = new CKyrLog();
    env->m_log->AddOutput(new CStderrOutput());

    std::string mode = argv[1];
    if (mode == "segv") {
        Segfault();
    } else if (mode == "segv-thread") {
        CrashOnWorker(false);
    } else if (mode == "overflow-thread") {
        CrashOnWorker(true);
    } else if (mode == "overflow") {
        return Recurse(nullptr, 0);
    } else if (mode == "abort") {
        abort();
    } else if (mode == "throw") {
        throw 1;
    } else if (mode == "purecall") {
        KyrCrashChildPureCall::CDerived derived;
    } else if (mode == "lockmon") {
        env->LockMonRegisterThread("KyrCrashChild");
        env->LockMonLocked(env->LockMonBeforeLock("CKyrCrashChild::HoldForever", 42));
        env->m_time.store(1601.0);
        env->LockMonCheckLocks();
    } else if (mode == "policy-off") {
        static CNoDumpPolicy noDump;
        KyrSetUnhandledExceptionPolicy(&noDump);
        Segfault();
    } else {
        return 3;
    }
    return 0;
}
