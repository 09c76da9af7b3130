#include "Platform/KyrCrashHandler.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/KyrThread.h"

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Large enough for the dump writer's fixed buffers and sanitizer-instrumented frames.
constexpr size_t kAltStackSize = 256 * 1024;

std::atomic<KyrUnhandledExceptionFilter> g_filter{nullptr};
std::terminate_handler g_previousTerminate = nullptr;
bool g_installed = false;
// The thread that handles a crash now (0: none).
std::atomic<long> g_crashingThread{0};

thread_local void* t_altStack = nullptr;

long RawThreadId() { return syscall(SYS_gettid); }

void AltStackAtStart()
{
    if (t_altStack != nullptr)
        return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize);
        return;
    }
    t_altStack = memory;
}

void AltStackAtEnd()
{
    if (t_altStack == nullptr)
        return;
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    sigaltstack(&stack, nullptr);
    munmap(t_altStack, kAltStackSize);
    t_altStack = nullptr;
}

// Claims the crash for the calling thread. A second crash on the same thread (a fault inside the
// handling) ends the process at once; a crash on another thread waits for the process to end.
void ClaimCrash()
{
    long self = RawThreadId();
    long expected = 0;
    if (g_crashingThread.compare_exchange_strong(expected, self))
        return;
    if (expected == self)
        _exit(1);
    for (;;)
        pause();
}

void CrashSignalHandler(int signal, siginfo_t* info, void* context)
{
    ClaimCrash();
    SKyrExceptionInfo exception{};
    exception.kind = KYR_EXCEPTION_SIGNAL;
    exception.signal = signal;
    exception.code = info != nullptr ? info->si_code : 0;
    exception.address = info != nullptr ? info->si_addr : nullptr;
    exception.context = context;
    exception.threadId = static_cast<DWORD>(RawThreadId());
    KyrUnhandledExceptionFilter filter = g_filter.load();
    if (filter != nullptr && filter(&exception) != KYR_EXCEPTION_CONTINUE_SEARCH)
        KyrTerminateProcess(1);
    // Default handling: the signal's own action once this handler returns.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    g_crashingThread.store(0);
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT)
        raise(signal); // sent, not caused by the faulting instruction: send it again
}

void CrashTerminateHandler()
{
    ClaimCrash();
    SKyrExceptionInfo exception{};
    exception.kind = KYR_EXCEPTION_CPP;
    exception.threadId = static_cast<DWORD>(RawThreadId());
    KyrUnhandledExceptionFilter filter = g_filter.load();
    if (filter != nullptr && filter(&exception) != KYR_EXCEPTION_CONTINUE_SEARCH)
        KyrTerminateProcess(1);
    // Default handling: the previous handler, whose abort must not come back here.
    signal(SIGABRT, SIG_DFL);
    g_crashingThread.store(0);
    if (g_previousTerminate != nullptr)
        g_previousTerminate();
    abort();
}

} // namespace

KyrUnhandledExceptionFilter KyrSetUnhandledExceptionFilter(KyrUnhandledExceptionFilter filter)
{
    KyrUnhandledExceptionFilter previous = g_filter.exchange(filter);
    if (!g_installed) {
        g_installed = true;
        AltStackAtStart();
        KyrAddThreadHooks(&AltStackAtStart, &AltStackAtEnd);
        struct sigaction action{};
        action.sa_sigaction = &CrashSignalHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int signal : kFatalSignals)
            sigaction(signal, &action, nullptr);
        g_previousTerminate = std::set_terminate(&CrashTerminateHandler);
    }
    return previous;
}

void KyrTerminateProcess(DWORD exitCode) { _exit(static_cast<int>(exitCode)); }

DWORD KyrGetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
