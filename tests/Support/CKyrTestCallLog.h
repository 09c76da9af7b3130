#pragma once
// CKyrTestCallLog: the calls a test server or client received, as text lines ("Hello(7,abc) from Uc1"),
// with a wait for a number of them. Written by I/O workers, read by the test; thread-safe.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class CKyrTestCallLog
{
public:
    void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(call);
        m_changed.notify_all();
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }
    // True once count calls arrived; false when they did not within the seconds (a failing test).
    bool WaitForCount(size_t count, double seconds = 30.0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_calls.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};
