#pragma once
// CKyrConnectionThread: opens the client's one connection to its server, retrying one connection pause
// apart until it succeeds or is aborted, hands the connected context to the router and waits up to 10 s
// for the router to become ready. Created by the net thread manager when the router wants a server
// connection; the manager's table holds it. The abort event is set from the closing thread.

#include "KyrNetProtocol/Transport/CKyrTransportThread.h"
#include "Utils/CKyrMtEvent.h"

struct IKyrTransportOwner;

class CKyrConnectionThread : public CKyrTransportThread
{
public:
    explicit CKyrConnectionThread(IKyrTransportOwner* container);

    uint32_t Run() override;
    void Connect();
    CKyrMtEvent& GetAbortEvent() { return m_abortEvent; }

private:
    // Set at construction.
    CKyrMtEvent m_abortEvent;
    IKyrTransportOwner* m_container;
};
