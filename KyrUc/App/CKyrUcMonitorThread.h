#pragma once
// CKyrUcMonitorThread: the renderer child's watch over its master launcher. It waits for either
// the stop event (the child's work is done) or the end of the master; when the master has gone
// without stopping the child, the thread ends the whole child process.
// Started through CKyrMtThreadWrapper; only its own thread touches its members; the stop event
// is its one link to the thread that owns it.

#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtThread.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/CKyrMtWaiter.h"

class CKyrUcMonitorThread : public CKyrMtThread
{
public:
    // The event must outlive the thread.
    CKyrUcMonitorThread(CKyrSmartPtr<CKyrMtProcess> hostProcess, CKyrMtEvent& stopEvent);

    uint32_t Run() override;

private:
    // Set at construction: the stop event first, then the host process.
    CKyrMtWaiter m_waiter;
    CKyrSmartPtr<CKyrMtProcess> m_hostProcess;
};
