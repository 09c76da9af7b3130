// The run-time library's pure-call entry, replaced so that a handler can be installed
// (KyrSetPureCallHandler). Kept in its own file: the linker takes it into every program whose
// classes have pure virtual functions, and nothing else comes with it.

#include <atomic>
#include <exception>
#include <unistd.h>

#include "Platform/KyrCrashHandler.h"

namespace {
std::atomic<KyrPureCallHandler> g_pureCallHandler{nullptr};
}

KyrPureCallHandler KyrSetPureCallHandler(KyrPureCallHandler handler) { return g_pureCallHandler.exchange(handler); }

extern "C" [[noreturn]] void __cxa_pure_virtual()
{
    if (KyrPureCallHandler handler = g_pureCallHandler.load())
        handler();
    static const char kText[] = "pure virtual method called\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof(kText) - 1);
    (void)ignored;
    std::terminate();
}
