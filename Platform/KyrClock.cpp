/*
 * Reads the system's monotonic and real-time clocks, converts seconds to calendar fields and
 * sleeps. No state is kept between calls.
 */
#include "Platform/KyrClock.h"

#include <ctime>
#include <sched.h>

namespace {
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 1970-01-01 in 100-ns units since 1601

bool Convert(int64_t seconds, SKyrCalendarTime& out, bool local)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    // The reentrant variants fill the caller's own struct, so threads do not share a result. On
    // failure out is left as it was.
    if ((local ? localtime_r(&t, &tmv) : gmtime_r(&t, &tmv)) == nullptr)
        return false;
    out.year = tmv.tm_year + 1900;
    out.month = tmv.tm_mon + 1;
    out.day = tmv.tm_mday;
    out.hour = tmv.tm_hour;
    out.minute = tmv.tm_min;
    out.second = tmv.tm_sec;
    return true;
}
} // namespace

double KyrMonotonicSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

SKyrWallClock KyrWallClockNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Division truncates, so 999999999 ns gives 999 and never 1000.
    return SKyrWallClock{static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

bool KyrToLocalTime(int64_t seconds, SKyrCalendarTime& out) { return Convert(seconds, out, true); }

bool KyrToUtcTime(int64_t seconds, SKyrCalendarTime& out) { return Convert(seconds, out, false); }

int64_t KyrFileTimeNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // One second is 10000000 units of 100 ns: 1 s and 500 ns after 1970 adds 10000005.
    return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

void KyrSleepMs(uint32_t milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // An interrupted sleep writes the time left back into ts, so the loop sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
