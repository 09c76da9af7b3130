#pragma once
// CKyrRouterNodes: the node table of one net container's router. It holds every node of the tree by
// its address (the local node included), knows which socket leads to the server (the upper socket,
// null on a root), and runs the receive path of every packet that carries calls: it finds the sender,
// checks that the socket may speak for it, then executes the calls addressed to the local node or
// forwards the packet towards its target. It also runs the nodes' life: creating and linking them,
// granting (root) or relaying node-address requests, sending to a node, disconnecting and removing
// nodes and telling the neighbours.
//
// Created through CKyrNetContainer::CreateRouterNodes and held by the router; holds its container as a
// plain pointer (the container outlives its router). The receive handlers run on I/O worker threads,
// one packet of a socket at a time; SendToNode runs on any sending thread. The node map has its own
// lock; m_lock guards only the list of relayed address requests and is never held while a node's lock
// is taken. No lock of the table is held while a call executes.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/SKyrRouterPacketBody.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtSafeMap.h"
#include "Utils/Serializers/CKyrSerMemReaderDynamic.h"

class CKyrNetContainer;

// An address request relayed to the server for a child, waiting for its reply.
struct SKyrPendingDnsRequest
{
    SKyrPendingDnsRequest(const CKyrSmartPtr<CKyrSocketContext>& socket, const std::string& address, int64_t ssnId);

    CKyrSmartPtr<CKyrSocketContext> m_socket;
    std::string m_address;
    int64_t m_ssnId;
};

class CKyrRouterNodes : public CKyrRefTarget
{
public:
    // upperSocket: the connection to the server, or null on a root.
    CKyrRouterNodes(CKyrSocketContext* upperSocket, CKyrNetContainer* container);
    ~CKyrRouterNodes() override;
    CKyrRouterNodes(const CKyrRouterNodes&) = delete;
    CKyrRouterNodes& operator=(const CKyrRouterNodes&) = delete;

    // ---- hooks ----
    // Creates the local node (the container's own node type, no socket, no parent, "127.0.0.1").
    virtual bool AddLocalNode(int dns, int64_t accountId, int64_t ssnId);
    // A control packet (Init, Remove, Alive, RestoreSsn) whose body was read. False refuses it.
    virtual bool OnDataReceived_RouterPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet,
                                             const SKyrRouterPacketBody& body);
    // A client's address request to be served at this level; parent is the local node for a direct
    // client or the node the request named. The base relays it to the server.
    virtual bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request, CKyrRouterNode* parent);
    // A removed node's address comes back (the root's dns table takes it).
    virtual void ReleaseDns(int dns) {}
    // The router's periodic node check.
    virtual void OnCheckNodes() {}

    // ---- receive path (the reader is the socket's receive buffer, limited to the frame's data) ----
    // A single RPC packet or a batch. False makes the router treat the socket's protocol as corrupted;
    // true with the frame consumed (executed, forwarded or skipped).
    bool OnDataReceived(CKyrSocketContext* socket, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader);
    bool OnDataReceived_CheckSender(CKyrSocketContext* socket, const CKyrRawPacket& packet,
                                    CKyrSerMemReaderDynamic& reader, CKyrRouterNode* socketNode,
                                    CKyrSmartPtr<CKyrRouterNode>& sender);
    bool OnDataReceived_CheckTarget(CKyrSocketContext* socket, const CKyrRawPacket& packet,
                                    CKyrSerMemReaderDynamic& reader, CKyrRouterNode* sender,
                                    CKyrSmartPtr<CKyrRouterNode>& target, CKyrSmartPtr<CKyrSocketContext>& transport);
    // Vets every call of a transit packet from an untrusted client with the RPC handler; callCount is
    // the number of calls it holds. The packet itself stays unread.
    bool OnDataReceived_CheckTransitPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet,
                                           CKyrSerMemReaderDynamic& reader, CKyrRouterNode* sender,
                                           CKyrRouterNode* target, int& callCount);
    bool OnDataReceived_RPC(CKyrSocketContext* socket, const CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                            CKyrRouterNode* sender);
    bool HandleBatch(CKyrSocketContext* socket, const CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                     CKyrRouterNode* sender);
    // inflated: false when the batch's stream did not yield the announced bytes (no call ran).
    bool HandleZippedBatch(CKyrSocketContext* socket, const CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                           CKyrRouterNode* sender, bool& inflated);

    // ---- nodes ----
    CKyrSmartPtr<CKyrRouterNode> GetLocalNode();
    CKyrSmartPtr<CKyrRouterNode> FindNode(int dns);
    // The local node or one of its ancestors, by address or by type.
    CKyrSmartPtr<CKyrRouterNode> FindUpperNodeByDns(int dns);
    CKyrSmartPtr<CKyrRouterNode> FindUpperNode(int nodeType);
    CKyrSmartPtr<CKyrSocketContext> GetUpperSocket() const { return m_upperSocket; }
    bool IsUpperSocket(const CKyrSocketContext* socket) const { return m_upperSocket && m_upperSocket.Get() == socket; }
    // The upper socket exists and is open.
    bool IsUpperConnected();
    // upper: the ancestors of the local node; clients: every other node but the local one.
    void GetClientNodeCount(int& upper, int& clients);
    int GetNodeCount() const { return static_cast<int>(m_nodeMap.Size()); }
    CKyrNetContainer* GetContainer() const { return m_container; }

    // Sends a serialized call to the node: waits up to 10 s for its initialisation, and a bounded time
    // while its socket restores a session, then puts the routing header in front and sends.
    bool SendToNode(CKyrRouterNode* to, const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet);

    // Creates a node through the container, binds it to its socket (when the socket has no node yet)
    // and links it under its parent, then enters it in the map. False (the node removed again) when
    // any step fails.
    bool CreateNode(int nodeType, int dns, int64_t accountId, int64_t ssnId, CKyrSocketContext* socket,
                    CKyrRouterNode* parent, const std::string& address, CKyrSmartPtr<CKyrRouterNode>& node);
    // Adds a node whose address was granted (or refused: KYR_DNS_NONE) and answers the requester: a
    // direct client gets the chain of upper nodes first, then its address; the node is initialised.
    bool AddNode(int dns, int parentDns, int nodeType, int64_t accountId, int64_t ssnId, CKyrSocketContext* socket,
                 const std::string& address, CKyrSmartPtr<CKyrRouterNode>& node);
    void DisconnectNode(CKyrRouterNode* node, int reason);
    // Removes the node with what goes with it (the chain above the local node or above a node of the
    // upper socket, every node below); false when the local node is asked for without CLEANUP or a
    // node below could not go. Iterative, whatever the depth of the tree.
    bool RemoveNode(CKyrRouterNode* node, int reason);
    bool RemoveChildren(CKyrRouterNode* node, int reason);

    // ---- control packets ----
    bool OnInitPacket(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);
    // The server's reply to the oldest relayed request.
    bool InitClientDns(const SKyrRouterPacketBody& reply);
    bool OnRemovePacket(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);
    bool OnRestoreSsnPacket(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);

protected:
    // One step of a removal: a node to remove (ENTER), the detaching of a marked node from its socket
    // and the table (DETACH), and the notices that follow what went with it (LEAVE_UPPER: clients hear
    // of a gone upper node; LEAVE: the server hears of a gone client node).
    struct SRemoval
    {
        enum EStep { ENTER, DETACH, LEAVE_UPPER, LEAVE };
        CKyrSmartPtr<CKyrRouterNode> m_node;
        int m_reason;
        EStep m_step;
        bool m_wasInitialized;
    };
    typedef std::vector<SRemoval> TRemovals;
    // Runs one step; the steps that must follow are pushed rather than run here.
    bool RemovalStep(const SRemoval& step, TRemovals& steps);
    bool Detach(const SRemoval& step, TRemovals& steps);
    void PushChildren(CKyrRouterNode* node, int reason, TRemovals& steps);

    // Refuses a node request: a relay gets a reply without address, a direct client is disconnected.
    void FailNodeRequest(CKyrSocketContext* socket, int dns, int nodeType);
    // AddUpper packets for the local node and each of its ancestors.
    bool SendUpperNodes(CKyrSocketContext* socket);
    // Counts one dropped packet in the container's statistics.
    void CountDroppedPacket();
    // Closes a socket through the context container (false when it is gone).
    bool CloseSocket(CKyrSocketContext* socket, int reason);
    // The map entry of the node's address, only when it is this node.
    void EraseNode(CKyrRouterNode* node);
    // Skips the rest of the frame; true.
    static bool SkipPacket(CKyrSerMemReaderDynamic& reader);
    // Sender disconnected; then true (packet skipped) while the socket is open, else false.
    bool DisconnectSender(CKyrSocketContext* socket, CKyrRouterNode* sender, int reason, CKyrSerMemReaderDynamic& reader);

    // Set at construction.
    CKyrSmartPtr<CKyrSocketContext> m_upperSocket;
    CKyrNetContainer* m_container;

    // Set by AddLocalNode before the table is shared.
    CKyrSmartPtr<CKyrRouterNode> m_localNode;

    // Guarded by m_lock.
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    std::list<SKyrPendingDnsRequest> m_dnsRequests;

    // Has its own lock.
    CKyrMtSafeMap<int, CKyrSmartPtr<CKyrRouterNode>> m_nodeMap;
};
