#include "Platform/KyrInterrupt.h"

#include <atomic>
#include <csignal>

#include "Platform/KyrProcess.h"
#include "Platform/KyrWaitable.h"

namespace {

// The signals caught, and how often each was (lock-free, so the handler may count them).
constexpr int kSignals[] = {SIGINT, SIGTERM};
std::atomic<unsigned> g_caughtCounts[2];
volatile sig_atomic_t g_interrupted = 0;
bool g_caught = false;
// How often the wait for a process looks for signals to pass on.
constexpr DWORD kPassPeriodMs = 20;

void OnInterrupt(int signal)
{
    g_interrupted = 1;
    g_caughtCounts[signal == SIGINT ? 0 : 1].fetch_add(1);
}

} // namespace

void KyrCatchInterrupts()
{
    if (g_caught)
        return;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    g_caught = true;
}

bool KyrInterrupted() { return g_interrupted != 0; }

bool KyrWaitPassingInterrupts(HANDLE process, DWORD& exitCode)
{
    unsigned passed[2] = {0, 0};
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            for (const unsigned caught = g_caughtCounts[i].load(); passed[i] < caught; ++passed[i])
                (void)KyrSignalProcess(process, kSignals[i]);
        }
        const DWORD result = KyrWaitForSingleObject(process, kPassPeriodMs);
        if (result == WAIT_OBJECT_0)
            return KyrGetExitCodeProcess(process, &exitCode);
        if (result != WAIT_TIMEOUT)
            return false;
    }
}
