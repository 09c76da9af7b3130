#pragma once
// CKyrRateMeter: turns a growing 64-bit total (bytes downloaded, say) into a rate in units per second
// over a time window, timed with the environment's clock. A plain value owned by its user; not
// locked, so one thread at a time. A clock running backwards is asserted and restarts the meter.

#include <cstdint>

class CKyrRateMeter
{
public:
    // window: the span a rate is measured over; idle: the silence after which the rate drops to 0.
    CKyrRateMeter(double window, double idle) : m_window(window), m_idle(idle) {}

    // Feeds the current running total.
    void AddValue(int64_t total);
    // The current rate; fades while no window completes and drops to 0 (restarting the window)
    // after the idle time without a value.
    double GetRate();

    // Starts the window at the given time with the total and a rate of 0.
    void Restart(double now, int64_t total);

    double GetWindow() const { return m_window; }
    double GetWindowStart() const { return m_windowStart; }
    int64_t GetLastTotal() const { return m_lastTotal; }

private:
    // The window restarts at now with total; the rate stays.
    void StartWindow(double now, int64_t total);

    // Set by the owner.
    double m_window;
    double m_idle;
    // 0: not started.
    double m_windowStart = 0.0;
    int64_t m_windowStartTotal = 0;
    double m_lastTime = 0.0;
    int64_t m_lastTotal = 0;
    double m_rate = 0.0;
};
