#pragma once
// IKyrTransportRouter: what the transport (context container, acceptor, connection thread and net
// thread manager) calls on the router of its net container. Implemented by the router; the transport
// holds it only for the length of one call. Called from I/O worker threads, the acceptor and connection
// threads and the net thread manager's thread, so every member must be thread-safe.

#include <vector>

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrSocketContext;
struct IKyrTransportNode;

struct IKyrTransportRouter : public CKyrRefTarget
{
    // New bytes are in the context's receive buffer: reads every complete frame. False when the data is
    // corrupt (the context is then closed).
    virtual bool OnDataReceived(CKyrSocketContext* context) = 0;
    // A context was closed with a disconnection reason.
    virtual void OnSocketClosed(CKyrSocketContext* context, int reason) = 0;
    // Login and initialisation are done.
    virtual bool IsReady() = 0;
    // A server address is configured, no server socket is connected, and either none was connected
    // before or reconnecting is allowed.
    virtual bool IsConnectionNeeded() = 0;
    // Hands the connected context to the router as its server socket.
    virtual void SetServerSocket(CKyrSocketContext* context) = 0;
    // The periodic check of the router's nodes (every 10 s).
    virtual void CheckNodes() = 0;
    // A send of the context completed; dstNodes are the node addresses of the packets in it.
    virtual void OnSendCompleted(CKyrSocketContext* context, const std::vector<int>& dstNodes) = 0;
    // Removes the node from the router's node table (when there is one) with a disconnection reason.
    virtual void RemoveNode(const CKyrSmartPtr<IKyrTransportNode>& node, int reason) = 0;
    // The numbers of server-side and client-side nodes of the node table (0 and 0 without one).
    virtual void GetNodeCounts(int& serverNodes, int& clientNodes) = 0;
};
