#pragma once
// CKyrRateMeterWithEstimation: estimates the seconds left until a known total is reached, from a
// short and a long rate meter over the same progress. A plain value owned by its user (the download
// dialog); one thread at a time.

#include <cstdint>

#include "Utils/CKyrRateMeter.h"

class CKyrRateMeterWithEstimation
{
public:
    // The meters' windows, their common idle limit, and the largest estimate that is reported.
    CKyrRateMeterWithEstimation(double shortWindow, double longWindow, double idle, double cap);

    // Feeds the progress; a new total starts the estimate afresh.
    void Update(int64_t done, int64_t total);
    // Seconds left (>= 0); -1 while no rate is known; -2 without progress or at or above the cap.
    // The answer is recomputed at most every 0.9 s.
    double GetTimeLeft();
    // Bytes per second over the short window.
    double GetRate() { return m_short.GetRate(); }

private:
    double Estimate(double rate, double now);

    // Set at construction.
    double m_cap;
    int64_t m_total = 0;
    // Working values, cleared by a new total.
    double m_fallbackRate = 0.0;
    double m_fallbackTime = 0.0;
    double m_lastEstimate = 0.0;
    double m_lastEstimateTime = 0.0;
    CKyrRateMeter m_short;
    CKyrRateMeter m_long;
};
