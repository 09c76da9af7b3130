#pragma once
// CKyrServerAcceptorThread: listens on the configured port once the router is ready and turns each
// accepted connection into a socket context of the context container. Created, counted and stopped by
// the net thread manager, whose table holds it; it holds its container as a plain pointer. Stop runs
// on the closing thread while the acceptor blocks in its accept, or at any earlier point of its run.
//
// A port it cannot take (another process holds it, say) is tried again by the same thread, once per
// bind retry pause of the configuration, without a line per attempt: the first failure is logged
// once, and the port is listened on (OnListening) as soon as it comes free.
// A stop ends the thread at whatever point it comes and always closes a socket the acceptor made:
// the socket is registered, bound and put to listen under m_lock, and none of it is done once Stop
// has set m_stopped.

#include <atomic>

#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/CKyrTransportThread.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Utils/CKyrMtEvent.h"

struct IKyrTransportOwner;

class CKyrServerAcceptorThread : public CKyrTransportThread
{
public:
    CKyrServerAcceptorThread(int listeningPort, IKyrTransportOwner* container);

    // Exit code 0.
    uint32_t Run() override;
    void AcceptLoop();
    // Keeps the acceptor from making, binding or listening on a socket from now on, ends a pause
    // between two attempts, and closes the listening context (reason CLEANUP), which ends the blocked
    // accept and the loop.
    void Stop();
    // Attempts to take the port that failed so far (for the owner's checks and tests).
    int GetFailedAttempts() const { return m_failedAttempts.load(); }

private:
    CKyrSmartPtr<CKyrSocketContext> GetListening();
    // Registers listening for Stop, binds it and, once the router is ready, listens, trying again after
    // each failure until it listens (true) or the acceptor is stopped (false).
    bool TakePort(const CKyrSmartPtr<CKyrSocketContext>& listening, const char* netIface);
    // One attempt: bind, wait for the router, listen. false with op and error set on a failure of the
    // port; false with op null when the acceptor was stopped meanwhile.
    bool TryTakePort(CKyrSocketContext& listening, const char* netIface, const char*& op, DWORD& error);
    // The configured bounds of a serving side (descriptor reserve, connections without a node, in all
    // and from one address) leave room for the accepted connection; else it is closed and false is
    // returned. A flood of such connections is counted, not written line by line.
    bool IsWithinBounds(CKyrSocketContext& context);

    // Set at construction.
    int m_listeningPort;
    IKyrTransportOwner* m_container;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Signalled by Stop: ends a pause between two attempts to take the port.
    CKyrSmartPtr<CKyrMtEvent> m_stopEvent;

    // Guarded by m_lock: m_listening set by Run and read by Stop, m_stopped set by Stop and read by Run
    // before each step that makes, binds or listens on a socket.
    CKyrSmartPtr<CKyrSocketContext> m_listening;
    bool m_stopped = false;

    // Written by the acceptor's thread.
    std::atomic<int> m_failedAttempts{0};

    // The lines of connections closed at once, by cause: the first ones of a minute, then a count.
    // The acceptor's thread only.
    CKyrLogFloodGuard m_closedAtOnce;
};
