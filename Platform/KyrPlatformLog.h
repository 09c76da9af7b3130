#pragma once
// KyrPlatformLog: how the code of this layer writes a log line and reads the process's clock without
// knowing the log and the environment that the layers above it provide. Those layers install a sink
// and a clock (Utils does so whenever an environment is set); until then lines are dropped and the
// clock is the monotonic one. Any thread may call; the installed functions must be callable from any
// thread and for the life of the process.

#include "Platform/KyrLogDefs.h"

// eventSource is one of KYR_LOGSRC_*, or KYR_PLATFORM_LOG_NO_SOURCE for a line without one.
typedef void (*KyrPlatformLogSink)(int level, int eventSource, const char* file, int line, const char* text);
typedef double (*KyrPlatformClock)();

constexpr int KYR_PLATFORM_LOG_NO_SOURCE = -1;

// Installs the sink or the clock; null removes it.
void KyrSetPlatformLogSink(KyrPlatformLogSink sink);
void KyrSetPlatformClock(KyrPlatformClock clock);

// True when a sink is installed, so callers can skip formatting.
bool KyrPlatformLogEnabled();
void KyrPlatformLogWrite(int level, int eventSource, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Seconds of the installed clock, else of the monotonic clock.
double KyrPlatformNow();

// The name a log line gives a source file: the part of its path after the last '/' or '\\' (the
// whole path when it has neither; "" for null).
const char* KyrLogBaseName(const char* path);

#define KYR_PLATFORM_LOG(level, ...)                                                                                   \
    do {                                                                                                               \
        if (KyrPlatformLogEnabled())                                                                                   \
            KyrPlatformLogWrite((level), KYR_PLATFORM_LOG_NO_SOURCE, __FILE__, __LINE__, __VA_ARGS__);                 \
    } while (0)

#define KYR_PLATFORM_LOG_SRC(level, eventSource, ...)                                                                  \
    do {                                                                                                               \
        if (KyrPlatformLogEnabled())                                                                                   \
            KyrPlatformLogWrite((level), (eventSource), __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)
