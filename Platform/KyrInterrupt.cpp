#include "Platform/KyrInterrupt.h"

#include <csignal>

namespace {

volatile sig_atomic_t g_interrupted = 0;
bool g_caught = false;
struct sigaction g_oldInt = {};
struct sigaction g_oldTerm = {};

void OnInterrupt(int) { g_interrupted = 1; }

} // namespace

void KyrCatchInterrupts()
{
    if (g_caught)
        return;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &g_oldInt);
    sigaction(SIGTERM, &action, &g_oldTerm);
    g_caught = true;
}

void KyrReleaseInterrupts()
{
    if (!g_caught)
        return;
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
    g_caught = false;
}

bool KyrInterrupted() { return g_interrupted != 0; }
