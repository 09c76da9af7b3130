#pragma once
// IKyrUpdNodeUs: what the engine, its handlers and the P2P core use of the update-server node, the
// router node that stands for the update server once the connection is up: the account of blocks
// requested with GetData, the calls to the server, the P2P system it holds and what the connection
// reports about itself. The node binds itself to the engine when it is ready; the engine holds it
// weakly, so it goes with its connection. The update-server node implements it.
// Any thread: the handlers call it on the event thread, the P2P core on the P2P thread.

#include <string>
#include <vector>

#include "KyrUc/Client/IKyrUpdClientP2PSystem.h"
#include "KyrUc/Client/IKyrUpdClientStorage.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrRefTarget.h"

class IKyrUpdNodeUs : public CKyrRefTarget
{
public:
    // Blocks requested from the server and not yet complete.
    virtual int GetNumBlocksRequested() = 0;
    // Requests every block of the (non-empty) list in one GetData call and records them.
    virtual bool SendRequest(const TKyrUpdBlockRequest& blocks) = 0;
    // The senders; false when the call could not be sent.
    virtual bool UpdateError(const CKyrRpcArgs::CUsLogFile& log) = 0;
    virtual bool CancelDownload() = 0;
    virtual bool GetBuildInfo(const std::vector<CKyrRpcArgs::CUpdatableApplication>& applications,
                              const CKyrRpcArgs::CUsHash& hash) = 0;
    virtual bool UploadCrashDumps(const std::vector<CKyrRpcArgs::CUsCrashDump>& dumps,
                                  const std::vector<CKyrRpcArgs::CUsLogFile>& logs,
                                  const CKyrRpcArgs::CUsUserSysInfo& sysInfo,
                                  const CKyrRpcArgs::CUsUpdaterInfo& updaterInfo) = 0;
    // The P2P core's: whether the P2P system runs, whether its peer server accepts, and the address,
    // port and UPnP mapping under which peers reach it.
    virtual bool SetMyMode(bool running, bool accepting, const std::string& address, int port, bool mapped) = 0;
    virtual bool GetMorePeers() = 0;
    // The peer server's connected incoming peers and how many more it asks to be sent.
    virtual bool Statistics(int incoming, int extraWanted) = 0;

    virtual IKyrUpdClientP2PSystem& GetP2PSystem() = 0;

    // Whether calls to the server are still leaving on the connection (in flight or queued behind
    // others); false without a transport. A large upload on a slow line is no silence of the server.
    virtual bool IsSendingCalls() = 0;
    // The connection's adapter and local address; false without a transport.
    virtual bool GetConnectionInfo(std::wstring& adapterDescription, std::wstring& adapterFriendlyName,
                                   int& adapterIfType, std::string& localIp) = 0;
};
