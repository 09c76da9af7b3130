#pragma once
// Waits for a condition that another thread or process brings about (a server's answer, a browser's
// frame): polls it every 2 ms until it holds (true) or the seconds passed (false, a failing test). Not
// for time-outs that a test clock can advance.

#include <chrono>
#include <functional>
#include <thread>

inline bool KyrTestWaitUntil(const std::function<bool()>& ready, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
