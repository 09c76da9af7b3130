#pragma once
// CKyrTransportThread: base of the threads of a net container's transport (the thread manager, the
// acceptors, the I/O workers, the connection thread). They hold their container as a plain pointer,
// which is sound while the container runs them. A stop may give up waiting for a thread that is still
// inside one event; such a thread uses its container once more when the event ends. So the stop hands
// every thread a strong reference to the container (KeepOwnerAlive), which goes with the thread object
// once its run has ended: the container outlives every thread that may still reach it.
//
// KeepOwnerAlive is called by the stopping thread while it holds a reference to the thread object.

#include "Utils/CKyrMtThread.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrTransportThread : public CKyrMtThread
{
public:
    void KeepOwnerAlive(const CKyrSmartPtr<CKyrRefTarget>& owner) { m_ownerKeepAlive = owner; }

private:
    // Written once by the stopping thread; released with the object.
    CKyrSmartPtr<CKyrRefTarget> m_ownerKeepAlive;
};
