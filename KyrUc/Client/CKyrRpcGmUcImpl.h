#pragma once
// CKyrRpcGmUcImpl: the launcher's receiver of the game-master server's answer to GetServers
// (CKyrRpc::CGmUc): it logs the addresses and posts them to the registered main window as an event
// of kind 8. No state, no lock.
//
// Owned by the main window (through CKyrSmartPtr), which places it among the further RPC
// implementations of the engine's start parameters so that the engine's RPC handler finds it for
// class 46. The answer runs on the I/O worker that received it.

#include <string>

#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/Rpc/CKyrRpcGmUc.h"
#include "Utils/CKyrRefTarget.h"

class CKyrRpcGmUcImpl : public CKyrRpc::CGmUc<CKyrUpdNodeGm, 1>, public CKyrRefTarget
{
public:
    // Logged and posted unchanged; true whatever the posting did.
    bool GetServersReply(CKyrUpdNodeGm* sender, std::string rcHost, int rcPort, std::string ssHost, int ssPort,
                         std::string csHost, int csPort, int gamePipeNumber, std::string gamePipeText) override;
};
