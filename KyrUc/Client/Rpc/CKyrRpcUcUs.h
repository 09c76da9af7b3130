#pragma once
// CKyrRpc::CUcUs: the calls the launcher makes of the update server (class 0, 6-bit class ids):
// report an error with the launcher's log, cancel a download, upload crash dumps and logs with the
// system information, ask for the build information, announce the P2P mode, ask for more peers,
// report statistics, and ask for the data of blocks. The update-server node derives from the
// sending side (side 0); the test update server implements the receiving side (side 1).
// Pattern and threading: KyrNetProtocol/Rpc/KyrRpcInterface.h.

#include <string>
#include <vector>

#include "KyrNetProtocol/Rpc/KyrRpcInterface.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"

namespace CKyrRpc {

KYR_RPC_INTERFACE(CUcUs, 0, true, 8)
    KYR_RPC_METHOD(0, UpdateError, CKyrRpcArgs::CUsLogFile)
    KYR_RPC_METHOD(1, CancelDownload)
    KYR_RPC_METHOD(2, UploadCrashDumps, std::vector<CKyrRpcArgs::CUsCrashDump>, std::vector<CKyrRpcArgs::CUsLogFile>,
                   CKyrRpcArgs::CUsUserSysInfo, CKyrRpcArgs::CUsUpdaterInfo)
    KYR_RPC_METHOD(3, GetBuildInfo, std::vector<CKyrRpcArgs::CUpdatableApplication>, CKyrRpcArgs::CUsHash)
    // Runs, accepts peers, address, port, port mapped through UPnP.
    KYR_RPC_METHOD(4, SetMyMode, bool, bool, std::string, int, bool)
    KYR_RPC_METHOD(5, GetMorePeers)
    KYR_RPC_METHOD(6, Statistics, int, int)
    // One request per block (unit index -1: every unit); the launcher always sends false.
    KYR_RPC_METHOD(7, GetData, std::vector<CKyrRpcArgs::CUsTransferUnitInfo>, bool)
KYR_RPC_INTERFACE_END()

} // namespace CKyrRpc
