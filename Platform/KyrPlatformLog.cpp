/*
 * Formats log messages for one replaceable sink and reads time from a replaceable clock. Both are
 * function pointers in atomics, so they can be swapped while other threads log. Without a sink, a
 * write returns before formatting.
 */
#include "Platform/KyrPlatformLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Platform/KyrClock.h"

namespace {
std::atomic<KyrPlatformLogSink> g_sink{nullptr};
std::atomic<KyrPlatformClock> g_clock{nullptr};
} // namespace

void KyrSetPlatformLogSink(KyrPlatformLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void KyrSetPlatformClock(KyrPlatformClock clock) { g_clock.store(clock, std::memory_order_release); }

bool KyrPlatformLogEnabled() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void KyrPlatformLogWrite(int level, int eventSource, const char* file, int line, const char* format, ...)
{
    // Loaded once, so the pointer tested is the one called even if another thread clears the sink.
    KyrPlatformLogSink sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || format == nullptr)
        return;
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass needs this copy.
    va_copy(copy, args);
    const int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (length < 0) {
        va_end(copy);
        return;
    }
    // The length excludes the terminator: 511 characters fit, 512 take the second pass.
    if (static_cast<size_t>(length) < sizeof(small)) {
        va_end(copy);
        sink(level, eventSource, file, line, small);
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(length));
    sink(level, eventSource, file, line, text.c_str());
}

double KyrPlatformNow()
{
    KyrPlatformClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : KyrMonotonicSeconds();
}

// The result points into path and lives only as long; "a/b\c.cpp" gives "c.cpp".
const char* KyrLogBaseName(const char* path)
{
    if (path == nullptr)
        return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            base = p + 1;
    }
    return base;
}
