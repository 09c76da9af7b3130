#pragma once
// IKyrTransportOwner: what the transport asks of the net container that owns it: the configuration,
// the context container and router, new socket contexts, per-context session restore, and the
// statistics it reports. Implemented by the net container, which outlives every transport object that
// holds it (those hold it as a plain pointer; a thread that a stop could not wait for holds it through
// GetKeepAlive). Every member may be called from any thread.

#include "KyrNetProtocol/SKyrNetContainerCfg.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrContextContainer;
class CKyrSocketContext;
struct IKyrTransportRouter;
struct IKyrSessionRestore;

struct IKyrTransportOwner
{
    // The container's copy of its configuration.
    virtual const SKyrNetContainerCfg& GetCfg() = 0;
    // Empty before the container is initialised and after it closed.
    virtual CKyrSmartPtr<CKyrContextContainer> GetContextContainer() = 0;
    virtual CKyrSmartPtr<IKyrTransportRouter> GetTransportRouter() = 0;
    // A new socket context in its initial state (CONNECT outgoing, ACCEPT listening, NEW accepted);
    // empty (logged) without a context container.
    virtual CKyrSmartPtr<CKyrSocketContext> CreateSocketContext(int initialState) = 0;
    // The session-restore side of a new context, or empty when restore is off.
    virtual CKyrSmartPtr<IKyrSessionRestore> CreateSessionRestore(bool serverSide) = 0;
    // Adds one I/O event's processing time to the statistics.
    virtual void StatWrkAddTime(float seconds) = 0;
    // The four batch-compression counters and the count of invalid packets, for the traffic line.
    virtual void StatZipGet(int counters[4]) = 0;
    virtual int GetInvalidPacketCount() = 0;
    // True once the owner is shutting down: work that waits on a peer (a session restore) gives up.
    virtual bool IsClosing() { return false; }
    // A strong reference to the owner for threads that may outlive a stop; empty when the owner is not
    // reference-counted or is already being destroyed.
    virtual CKyrSmartPtr<CKyrRefTarget> GetKeepAlive() { return nullptr; }
    // An attempt to connect to the configured server failed with this Winsock error (the connection
    // thread tries again after its pause); for an owner that reports why it has no connection.
    virtual void OnConnectFailed(int wsaError) {}
    // An acceptor began to listen on the configured port (true) or stopped listening (false); each
    // true is followed by one false, on the acceptor's thread.
    virtual void OnListening(bool listening) {}

protected:
    virtual ~IKyrTransportOwner() = default;
};
