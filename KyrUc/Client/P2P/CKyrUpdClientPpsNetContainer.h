#pragma once
// CKyrUpdClientPpsNetContainer: the launcher's peer server: it listens for other launchers' peer
// clients and admits them (CKyrUpdClientPpsRouterNodes::OnRequestedDns): only peer clients (type
// 30), never an IP of the black list, and only while the core admits them
// (CKyrUpdClientP2PCore::CanAdmit: below the accept limit, counting every link admitted, or in the
// slot of a link without a new gain past its grace; at most two links per IP; an idle IP not while
// others wait). An admitted client gets a node of type 30 bound to a new peer link that the core
// makes. Received calls of class 44 go to the embedded receiver of its RPC handler. Refusal lines
// are counted per IP once they pass a few a minute.
//
// What a client may hold before it is admitted is bounded by the transport (Init sets the bounds
// below into the configuration): at most MAX_UNADMITTED such connections at once and
// MAX_UNADMITTED_PER_ADDRESS from one IP (the acceptor closes any further one at once), each for at
// most UNADMITTED_TIMEOUT seconds without a node request, with a small receive buffer until it is
// admitted; and no connection is taken while fewer than DESCRIPTOR_RESERVE descriptors would be left
// for the update's own files. An IP's count holds its connections of the last UNADMITTED_RECENT_PERIOD
// seconds that ended without a node or were refused for its bound, so that an address that keeps
// reconnecting stays refused until it has been quiet that long.
//
// Reference-counted; the core holds it (through CKyrUpdClientPpsServer, the P2P core's view of it)
// for one run. The admission runs on I/O workers, one at a time (m_ownersLock), and
// reach the core and the engine only while they are set: closing the server clears them under that
// lock, so a worker that outlives the close never reaches a finished core. The accepted count is
// atomic.

#include <atomic>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Router/CKyrRouterRootNodes.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrUc/Client/P2P/CKyrRpcUcP2pImpl.h"
#include "KyrUc/Client/P2P/IKyrUpdClientP2PPeerServer.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Utils/CKyrMtCriticalSection.h"

class CKyrUpdClientEngine;
class CKyrUpdClientP2PCore;
class CKyrUpdClientP2PPeer;
class CKyrUpdClientPpsNetContainer;

class CKyrUpdClientPpsRpcHandler : public CKyrRpcHandler
{
public:
    explicit CKyrUpdClientPpsRpcHandler(CKyrNetContainer* container);
    // 44: the embedded receiver; others: null.
    CKyrRpcOwner* GetRpcImpl(int classId) override;

private:
    CKyrSmartPtr<CKyrRpcUcP2pImpl> m_impl;
};

class CKyrUpdClientPpsRouterNodes : public CKyrRouterRootNodes
{
public:
    CKyrUpdClientPpsRouterNodes(CKyrSocketContext* upperSocket, CKyrUpdClientPpsNetContainer* container);

    // The peer server's own node takes an address of its dns table: address 0 marks the top of a
    // client's chain, and a client must find the peer server's node (type 29) above its own.
    bool AddLocalNode(int dns, int64_t accountId, int64_t ssnId) override;
    // The admission; false refuses the client (logged, nothing changed).
    bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request, CKyrRouterNode* parent) override;
    // Runs the lock monitor's check.
    void OnCheckNodes() override;

private:
    // Set at construction; owns the table.
    CKyrUpdClientPpsNetContainer* const m_pps;
};

class CKyrUpdClientPpsNetContainer : public CKyrNetContainer
{
public:
    static constexpr int MAX_UNADMITTED = 16;
    static constexpr int MAX_UNADMITTED_PER_ADDRESS = 2;
    static constexpr float UNADMITTED_TIMEOUT = 10.0f;
    static constexpr float UNADMITTED_RECENT_PERIOD = 60.0f;
    static constexpr int DESCRIPTOR_RESERVE = 128;
    // Refusal lines written per address and minute, and the addresses told apart, before they are
    // only counted.
    static constexpr uint32_t REFUSAL_LINES = 5;
    static constexpr size_t REFUSAL_KEYS = 16;

    CKyrUpdClientPpsNetContainer();
    ~CKyrUpdClientPpsNetContainer() override;

    // Set before Init; cleared (both null) when the server closes. Waits for an admission under way.
    void SetOwners(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core);
    // The configuration with the peer server's bounds on unadmitted connections.
    bool Init(const SKyrNetContainerCfg& cfg) override;
    // The admission of a client on socket whose node would go under parent; false refuses it (logged).
    bool Admit(CKyrRouterRootNodes& table, CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
               CKyrRouterNode* parent);
    int GetNumAccepted() const { return m_numAccepted.load(); }

    // 30: an admitted client's node (bound by the admission); 29: a plain node; others: none (logged).
    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;

private:
    // Held for a whole admission and by SetOwners.
    CKyrSmartPtr<CKyrMtCriticalSection> m_ownersLock;
    // Guarded by m_ownersLock.
    CKyrUpdClientEngine* m_engine = nullptr;
    CKyrUpdClientP2PCore* m_p2pCore = nullptr;
    std::atomic<int> m_numAccepted{0};
    // The admission's refusal lines, by address.
    CKyrLogFloodGuard m_refusals;
};

// The P2P core's peer server: the container, held strongly for the run.
class CKyrUpdClientPpsServer : public IKyrUpdClientP2PPeerServer
{
public:
    CKyrUpdClientPpsServer() : m_container(new CKyrUpdClientPpsNetContainer()) {}
    ~CKyrUpdClientPpsServer() override { CloseConnection(); }

    void SetOwners(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core) override
    {
        m_container->SetOwners(engine, core);
    }
    bool Init(const SKyrNetContainerCfg& cfg) override { return m_container->Init(cfg); }
    bool Run(bool ownThread) override { return m_container->Run(ownThread); }
    bool WaitListening(double seconds, CKyrMtEvent* stopEvent) override
    {
        return m_container->WaitListening(seconds, stopEvent != nullptr ? stopEvent->GetHandle() : nullptr);
    }
    // The owners are let go too: nothing admits a client any more.
    void CloseConnection() override
    {
        m_container->CloseConnection();
        m_container->SetOwners(nullptr, nullptr);
    }
    int GetNumAccepted() override { return m_container->GetNumAccepted(); }

    CKyrUpdClientPpsNetContainer& GetContainer() { return *m_container; }

private:
    CKyrSmartPtr<CKyrUpdClientPpsNetContainer> m_container;
};
