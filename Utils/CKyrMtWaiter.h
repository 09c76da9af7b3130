#pragma once
// CKyrMtWaiter: waits for several waitable objects at once. Built on one thread's stack for one
// wait; holds no references, so the caller keeps the objects alive for the wait.

#include <vector>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtWaiter : public CKyrRefTarget
{
public:
    // The order of Add fixes the indices; with waitAll false the lowest signalled index wins.
    void Add(HANDLE handle) { m_handles.push_back(handle); }

    // Returns the signalled index, 128 + index for an abandoned mutex, 258 on time-out, -1 on
    // failure. seconds >= 2^32 ms waits without limit (callers pass 1e10); a negative time-out polls.
    int Wait(bool waitAll, double seconds);

private:
    std::vector<HANDLE> m_handles;
};
