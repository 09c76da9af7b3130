#pragma once
// CKyrRpcUsUcImpl: the launcher's receiver of the update server's calls (CKyrRpc::CUsUc): it turns
// each into a change of the engine's storage, peers database or update-server node and a signal to
// the state handler that waits for it: the cancel-reply and dumps-reply events of the engine, the
// storage's data event, and (set by the storage) its build-information event. It keeps no state and
// takes no lock of its own; the storage, the peers database and the node lock themselves.
//
// Embedded in the RPC handler of the engine's net container (CKyrUpdRpcHandler), which lives as long
// as the container's connection; the engine outlives both. Every call runs on the I/O worker that
// read it and returns true. Every call tells the engine that the server is answering.

#include <vector>

#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/Client/Rpc/CKyrRpcUsUc.h"
#include "Utils/CKyrRefTarget.h"

class CKyrBuildInfo;
class CKyrUpdClientEngine;

class CKyrRpcUsUcImpl : public CKyrRpc::CUsUc<CKyrUpdNodeUs, 1>, public CKyrRefTarget
{
public:
    CKyrRpcUsUcImpl(CKyrNetContainer* container, CKyrUpdClientEngine* engine);

    bool CancelDownloadReply(CKyrUpdNodeUs* sender) override;
    bool UploadCrashDumpsReply(CKyrUpdNodeUs* sender) override;
    // The launcher's build information is current (hashIsValid), or the new one is verified (signed
    // when the engine asks for it), stored as the build-information file and handed to the storage.
    // One that does not read or verify, whose unit does not fit the connection, or that lacks an
    // application the launcher updates is UNKNOWN_ERROR with its cause, and the storage hears nothing.
    bool BuildInfo(CKyrUpdNodeUs* sender, bool hashIsValid, CKyrRpcArgs::CUsBuildInfo buildInfo,
                   std::vector<CKyrRpcArgs::CNetAddress> peers) override;
    bool Peers(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CNetAddress> peers) override;
    // Each unit into the storage (a unit it cannot keep is FILE_ERROR and ends the call), then off the
    // node's account; the data event is set once at the end.
    bool Data(CKyrUpdNodeUs* sender, std::vector<CKyrRpcArgs::CUsTransferUnit> units) override;

private:
    // False (the error recorded with its cause) for a build this launcher cannot take.
    bool Acceptable(const CKyrBuildInfo& build, int packetLimit);

    // Set at construction.
    CKyrUpdClientEngine* const m_engine;
};
