#pragma once
// CKyrRouterNode: one node of a net container's router tree: the local side, the server it is
// connected to and the nodes above it, or a client this side accepted. A node has an address ("dns"),
// a type, an account and session id, a parent, children, and a transport (the socket context through
// which its packets leave). Nodes that speak an RPC interface (update server, game master, peers)
// derive from this class and override its hooks.
//
// Created by the net container's CreateNode for a node table, which holds it in its map; parents hold
// their children, socket contexts hold their node weakly. The node holds its table weakly.
//
// Any thread: m_lock guards parent, transport and children; the address, ids and the three one-way
// flags are atomic so that waiting and sending threads read them without the lock. OnInitialized runs
// inside m_lock: an override must not take a lock that is held while calling into the node.

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "KyrNetProtocol/Transport/IKyrTransportNode.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtSafeMap.h"
#include "Utils/CKyrWeakPtr.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"

class CKyrRouterNodes;
class CKyrSocketContext;

class CKyrRouterNode : public IKyrTransportNode
{
public:
    // Serialized calls held back for one thread. Nothing opens a batch: SendRpc only looks one up.
    class CRpcBatch : public CKyrRefTarget
    {
    public:
        std::list<CKyrSmartPtr<CKyrSerMemWriterDynamic>> m_packets;
    };

    // Children ordered by address, so a node is held at most once.
    typedef std::set<CKyrSmartPtr<CKyrRouterNode>> TChildren;

    // nodes: the owning table (may be null in tests); nodeType: an index into the node-type names.
    CKyrRouterNode(CKyrRouterNodes* nodes, int nodeType);
    ~CKyrRouterNode() override;
    CKyrRouterNode(const CKyrRouterNode&) = delete;
    CKyrRouterNode& operator=(const CKyrRouterNode&) = delete;

    // ---- hooks ----
    // Sends one serialized call (header space reserved in front) to this node: into the calling
    // thread's open batch, or through the node table (which waits up to 10 s for initialisation).
    virtual bool SendRpc(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet);
    // The node is ready for calls; runs once, inside m_lock.
    virtual void OnInitialized() {}
    // A send that carried packets for this node completed.
    virtual void OnSendCompleted() {}
    // The table removed the node after it had been initialised.
    virtual void OnDisconnected(int reason) {}

    // ---- IKyrTransportNode ----
    int GetNodeType() override { return m_nodeType; }
    // Disconnecting or being removed.
    bool IsDisconnecting() override { return m_isDisconnecting.load() || m_isRemoving.load(); }
    void SetTransport(const CKyrSmartPtr<CKyrSocketContext>& transport) override;

    // ---- life cycle ----
    // Marks the node initialised and calls OnInitialized, unless it is disconnecting or being removed.
    void CallInit();
    // One-way flags; alreadyStarted tells a second caller that it came too late. Both return true.
    bool StartDisconnection(bool& alreadyStarted);
    bool StartRemoval(bool& alreadyStarted, bool& wasInitialized);
    // Polls (1 ms) until the node is initialised (true) or disconnecting (false), at most 10 s of
    // environment time.
    bool WaitForInitialization();
    bool IsInitialized() const { return m_isInitialized.load(); }
    bool IsRemoving() const { return m_isRemoving.load(); }

    // ---- links ----
    // The owning table, or null (logged) when it is gone.
    CKyrSmartPtr<CKyrRouterNodes> GetRouterNodes();
    CKyrSmartPtr<CKyrSocketContext> GetTransport();
    // Null clears the link; a node being removed refuses a new parent.
    bool SetParent(CKyrRouterNode* parent);
    CKyrSmartPtr<CKyrRouterNode> GetParent();
    bool AddChild(CKyrRouterNode* child);
    bool RemoveChild(CKyrRouterNode* child);
    // Clears the parent link of every child.
    bool ResetParentInChildren();
    bool GetChildren(TChildren& children);
    // Asks the table to disconnect this node (reason ERROR).
    void Disconnect();

    // ---- identity ----
    // The type's name followed by the address: "Us5", "Uc1073741823".
    std::string GetLogName() const;
    int GetDns() const { return m_dns.load(); }
    void SetDns(int dns) { m_dns.store(dns); }
    int64_t GetAccountId() const { return m_accountId.load(); }
    void SetAccountId(int64_t accountId) { m_accountId.store(accountId); }
    int64_t GetSsnId() const { return m_ssnId.load(); }
    void SetSsnId(int64_t ssnId) { m_ssnId.store(ssnId); }
    int64_t GetDbRecordId() const { return m_dbRecordId.load(); }
    void SetDbRecordId(int64_t id) { m_dbRecordId.store(id); }

    // The XOR key of a scrambled call: the eight bytes of the counter and the four bytes of this node's
    // address folded into one.
    uint8_t CalcCallCheckByte(uint64_t counter) const;
    // The receiving side of per-call scrambling: counts one more call from this node and returns its
    // key. Only the thread that reads this node's socket calls it.
    uint8_t NextReceivedCallKey();

    // The table gives the address back when the node dies only once it owned it (entered the map).
    void SetOwnsDns() { m_ownsDns.store(true); }

private:
    // Set at construction.
    const int m_nodeType;
    CKyrWeakPtr<CKyrRouterNodes> m_nodes;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Written by the node table before the node is shared, read by any thread.
    std::atomic<int> m_dns;
    std::atomic<int64_t> m_accountId{-1};
    std::atomic<int64_t> m_ssnId{0};
    std::atomic<int64_t> m_dbRecordId{-1};
    std::atomic<bool> m_ownsDns{false};

    // One-way flags, set under m_lock, read without it.
    std::atomic<bool> m_isDisconnecting{false};
    std::atomic<bool> m_isRemoving{false};
    std::atomic<bool> m_isInitialized{false};

    // Guarded by m_lock.
    TChildren m_children;
    CKyrSmartPtr<CKyrRouterNode> m_parent;
    CKyrSmartPtr<CKyrSocketContext> m_transport;

    // Has its own lock.
    CKyrMtSafeMap<int, CKyrSmartPtr<CRpcBatch>> m_rpcBatches;

    // Calls received from this node while scrambling is on (the reading thread only).
    std::atomic<uint64_t> m_receivedCallCounter{0};
};
