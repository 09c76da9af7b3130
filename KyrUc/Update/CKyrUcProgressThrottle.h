#pragma once
// CKyrUcProgressThrottle: lets a progress report through at most once per 10 ms of the
// environment's clock, so that a fast check or download does not flood the window with events.
// A clock that went back lets the next report through. Owned by one handler; used on the
// engine's event-handler thread only.

#include "Utils/IKyrEnv.h"

class CKyrUcProgressThrottle
{
public:
    static constexpr double INTERVAL = 0.01;

    // True when a report is due now; then the time is remembered as the last report's.
    bool IsDue()
    {
        IKyrEnv* env = KyrEnv();
        const double now = env != nullptr ? env->GetTime() : 0.0;
        if (m_lastPost == 0.0 || now - m_lastPost < 0.0 || now - m_lastPost > INTERVAL) {
            m_lastPost = now;
            return true;
        }
        return false;
    }

private:
    double m_lastPost = 0.0; // 0: nothing reported yet
};
