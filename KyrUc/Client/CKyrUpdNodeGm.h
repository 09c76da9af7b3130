#pragma once
// CKyrUpdNodeGm: the router node of the game-master server (type 0, "Gm") in the engine's net
// container: the upper node of the update-server node, reached over the same connection, and the
// sending side of CKyrRpc::CUcGm (GetServers). The launcher finds it as the parent of the node that
// the engine holds. No state of its own.
//
// Made by the update net container for node type 0 and held by its router's node table; senders
// run on any thread.

#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrUc/Client/Rpc/CKyrRpcUcGm.h"

class CKyrUpdNodeGm : public CKyrRouterNode, public CKyrRpc::CUcGm<CKyrUpdNodeGm, 0>
{
public:
    CKyrUpdNodeGm(CKyrRouterNodes* nodes, CKyrNetContainer* container);

    // Makes the node the transport of its calls; once it is held by a smart pointer.
    void Bind() { SetRpcTransport(this); }
};
