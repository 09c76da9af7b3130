#pragma once
// CKyrRpc::CUsUc: the update server's calls to the launcher (class 1, 6-bit class ids): the replies
// to a cancelled download and to a crash-dump upload, the build information (or the word that the
// launcher's own is current), lists of peers, and the transfer units of requested blocks. The
// launcher receives it (CKyrRpcUsUcImpl, side 1); the test update server sends it (side 0).
// Pattern and threading: KyrNetProtocol/Rpc/KyrRpcInterface.h.

#include <vector>

#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"

namespace CKyrRpc {

KYR_RPC_INTERFACE(CUsUc, 1, true, 5)
    KYR_RPC_METHOD(0, CancelDownloadReply)
    KYR_RPC_METHOD(1, UploadCrashDumpsReply)
    // hashIsValid, buildInfo, peers.
    KYR_RPC_METHOD(2, BuildInfo, bool, CKyrRpcArgs::CUsBuildInfo, std::vector<CKyrRpcArgs::CNetAddress>)
    KYR_RPC_METHOD(3, Peers, std::vector<CKyrRpcArgs::CNetAddress>)
    KYR_RPC_METHOD(4, Data, std::vector<CKyrRpcArgs::CUsTransferUnit>)
KYR_RPC_INTERFACE_END()

} // namespace CKyrRpc
