#pragma once
// CKyrMtTimer: a manual-reset waitable timer. Owns its handle; the owner cancels it through the handle.

#include <cstdint>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtTimer : public CKyrRefTarget
{
public:
    CKyrMtTimer();
    ~CKyrMtTimer() override;
    CKyrMtTimer(const CKyrMtTimer&) = delete;
    CKyrMtTimer& operator=(const CKyrMtTimer&) = delete;

    // dueTime: negative = relative, in 100-ns units; positive = absolute file time.
    // Logs "Failed to set timer: %i" on failure.
    void Set(int64_t dueTime);
    HANDLE GetHandle() const { return m_timer; }

private:
    HANDLE m_timer;
};
