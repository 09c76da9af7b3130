#pragma once
// CKyrRpc::CUcGm: the launcher's call to the game-master server (class 45, 7-bit class ids): ask
// for the addresses of the game's servers. The game-master node derives from the sending side.
// Pattern and threading: KyrNetProtocol/Rpc/KyrRpcInterface.h.

#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"

namespace CKyrRpc {

KYR_RPC_INTERFACE(CUcGm, 45, false, 1)
    KYR_RPC_METHOD(0, GetServers)
KYR_RPC_INTERFACE_END()

} // namespace CKyrRpc
