#pragma once
// CKyrUpdClientPpcNetContainer: the connection of one outgoing peer link to another launcher's peer
// server. Its node table makes the remote peer server's node (type 29) bound to the link; the loss of
// the connection marks the link disconnected. It holds the link strongly; the link holds it until
// Disconnect. CKyrUpdClientPpcRpcHandler gives the container's received calls of class 44 to its
// embedded receiver. Runs on the container's net thread and I/O workers.

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrUc/Client/P2P/CKyrRpcUcP2pImpl.h"

class CKyrUpdClientP2PPeer;

class CKyrUpdClientPpcRpcHandler : public CKyrRpcHandler
{
public:
    explicit CKyrUpdClientPpcRpcHandler(CKyrNetContainer* container);
    // 44: the embedded receiver; others: null.
    CKyrRpcOwner* GetRpcImpl(int classId) override;

private:
    CKyrSmartPtr<CKyrRpcUcP2pImpl> m_impl;
};

class CKyrUpdClientPpcNetContainer : public CKyrNetContainer
{
public:
    explicit CKyrUpdClientPpcNetContainer(CKyrUpdClientP2PPeer* peer);
    ~CKyrUpdClientPpcNetContainer() override;

    void OnDisconnected(int reason) override;
    // A link does not connect again: a connection lost before its start-up began ends the link too.
    void OnConnectionAttemptLost(int reason) override;
    // 29: the remote peer server's node, bound to the link; 30: a plain node; others: none (logged).
    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;

private:
    // Set at construction.
    CKyrSmartPtr<CKyrUpdClientP2PPeer> m_peer;
};
