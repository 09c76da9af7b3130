#pragma once
// CKyrMtSemaphore: a counting semaphore. Owns its handle.

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtSemaphore : public CKyrRefTarget
{
public:
    CKyrMtSemaphore(long initialCount, long maximumCount);
    ~CKyrMtSemaphore() override;
    CKyrMtSemaphore(const CKyrMtSemaphore&) = delete;
    CKyrMtSemaphore& operator=(const CKyrMtSemaphore&) = delete;

    // Logs "Failed to release semaphore: %i" and returns false on failure.
    bool Release(long count);
    HANDLE GetHandle() const { return m_semaphore; }

private:
    HANDLE m_semaphore;
};
