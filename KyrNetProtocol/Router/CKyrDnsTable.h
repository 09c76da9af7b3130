#pragma once
// CKyrDnsTable: the allocator of node addresses of one serving router (a root node table). Addresses
// are generated 1, 2, 3, ... in the order of the requests; a returned address is handed out again,
// oldest first, once more than 600 s of environment time have passed since it came back.
//
// A member of its node table. Both operations take the table's lock for their whole run, so any thread
// may call them.

#include <deque>

#include "Utils/CKyrMtCriticalSection.h"

class CKyrDnsTable
{
public:
    // How long a returned address rests before it is handed out again.
    static constexpr double REUSE_DELAY = 600.0;

    CKyrDnsTable();

    // A free node address; KYR_DNS_NONE (logged) once the generated addresses would leave the range the
    // frame format allows.
    int GetNewDns();
    // Returns an address to the table. Always true.
    bool DeleteDns(int dns);

private:
    struct SDeletedDns
    {
        int dns;
        double time;
    };

    // Set at construction.
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock.
    std::deque<SDeletedDns> m_deleted;
    int m_lastGenerated = 0;
};
