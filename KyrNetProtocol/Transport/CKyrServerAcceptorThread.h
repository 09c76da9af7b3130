#pragma once
// CKyrServerAcceptorThread: listens on the configured port once the router is ready and turns each
// accepted connection into a socket context of the context container. Created, counted and stopped by
// the net thread manager, whose table holds it; it holds its container as a plain pointer. Stop runs
// on the closing thread while the acceptor blocks in its accept.

#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/CKyrTransportThread.h"
#include "Platform/KyrLogFloodGuard.h"

struct IKyrTransportOwner;

class CKyrServerAcceptorThread : public CKyrTransportThread
{
public:
    CKyrServerAcceptorThread(int listeningPort, IKyrTransportOwner* container);

    // Exit code 1 after a failed bind or listen, else 0.
    uint32_t Run() override;
    void AcceptLoop();
    // Closes the listening context (reason CLEANUP), which ends the blocked accept and the loop.
    void Stop();

private:
    CKyrSmartPtr<CKyrSocketContext> GetListening();
    // The configured bounds of a serving side (descriptor reserve, connections without a node, in all
    // and from one address) leave room for the accepted connection; else it is closed and false is
    // returned. A flood of such connections is counted, not written line by line.
    bool IsWithinBounds(CKyrSocketContext& context);

    // Set at construction.
    int m_listeningPort;
    IKyrTransportOwner* m_container;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock: set by Run, read by Stop.
    CKyrSmartPtr<CKyrSocketContext> m_listening;

    // The lines of connections closed at once, by cause: the first ones of a minute, then a count.
    // The acceptor's thread only.
    CKyrLogFloodGuard m_closedAtOnce;
};
