#pragma once
// CKyrUpdNetContainer: the net container through which the engine talks to the update server and,
// over the same connection, the game-master server. It makes the engine's kinds of router nodes (the
// game-master node, plain nodes, the update-server node bound to the engine) and the engine's RPC
// handler, and turns the container's events into engine calls: a low-level update received during
// the login goes to the engine's store, a lost server connection (or attempt to connect) becomes
// DISCONNECTED (or DISCONNECTED_PROT when the protocol broke), with its cause.
//
// Owned by the engine (through IKyrUpdNetContainer, never through a smart pointer) and closed by it
// before it goes; holds the engine as a plain pointer. ConnectToUs initialises and runs it; the
// hooks run on its network threads.

#include <atomic>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrUc/Client/IKyrUpdNetContainer.h"

class CKyrUpdClientEngine;

class CKyrUpdNetContainer : public CKyrNetContainer, public IKyrUpdNetContainer
{
public:
    explicit CKyrUpdNetContainer(CKyrUpdClientEngine* engine);
    ~CKyrUpdNetContainer() override;

    // ---- IKyrUpdNetContainer (the container's own life cycle) ----
    bool Init(const SKyrNetContainerCfg& cfg) override;
    bool Run(bool ownThread) override;
    void CloseConnection() override;
    bool IsServerSocketConnected() override;
    int GetLastConnectError() override { return m_lastConnectError.load(); }

    // ---- hooks ----
    void OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items) override;
    void OnDisconnected(int reason) override;
    // A lost attempt is a lost connection too (DISCONNECTED with its cause), which the engine makes
    // again within the connection time-out; the container's own closes are not.
    void OnConnectionAttemptLost(int reason) override;
    void OnConnectFailed(int wsaError) override { m_lastConnectError.store(wsaError); }

    // ---- factories ----
    // Type 0: the game-master node; 4: a plain node; 5: the update-server node; any other: null.
    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;

    CKyrUpdClientEngine* GetEngine() const { return m_engine; }

private:
    // Set at construction.
    CKyrUpdClientEngine* const m_engine;
    // Written by the connection thread, cleared by Init.
    std::atomic<int> m_lastConnectError{0};
};
