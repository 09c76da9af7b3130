#pragma once
// Clocks of the operating system: a monotonic clock for intervals and the wall clock for log and
// file times. The library's own notion of time is IKyrEnv::GetTime; these are its sources.

#include <cstdint>

// Seconds since an arbitrary fixed point; never runs backwards.
double KyrMonotonicSeconds();

// The wall clock, read once: whole seconds since 1970-01-01 UTC plus milliseconds (0-999).
struct SKyrWallClock
{
    int64_t seconds;
    int milliseconds;
};
SKyrWallClock KyrWallClockNow();

// A broken-down calendar time (month 1-12).
struct SKyrCalendarTime
{
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

// Converts seconds since 1970 UTC to local or UTC calendar time; false when the value is out of range.
bool KyrToLocalTime(int64_t seconds, SKyrCalendarTime& out);
bool KyrToUtcTime(int64_t seconds, SKyrCalendarTime& out);

// The current time as a Win32 file time: 100-ns intervals since 1601-01-01 UTC.
int64_t KyrFileTimeNow();

// Sleeps the calling thread; 0 yields.
void KyrSleepMs(uint32_t milliseconds);
