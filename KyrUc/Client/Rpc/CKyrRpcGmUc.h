#pragma once
// CKyrRpc::CGmUc: the game-master server's answer to GetServers (class 46, 7-bit class ids): the
// addresses of the Rc, Ss and Cs servers and the game pipe's number and text, which the launcher
// hands to the game client. The launcher receives it (CKyrRpcGmUcImpl, side 1).
// Pattern and threading: KyrNetProtocol/Rpc/KyrRpcInterface.h.

#include <string>

#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"

namespace CKyrRpc {

KYR_RPC_INTERFACE(CGmUc, 46, false, 1)
    // rcHost, rcPort, ssHost, ssPort, csHost, csPort, gamePipeNumber, gamePipeText.
    KYR_RPC_METHOD(0, GetServersReply, std::string, int, std::string, int, std::string, int, int, std::string)
KYR_RPC_INTERFACE_END()

} // namespace CKyrRpc
