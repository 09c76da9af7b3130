#pragma once
// SKyrUpdClientEngineParams: the start parameters of the update engine. The launcher builds one per
// start (the constructor fills the default handler table), changes fields and replaces handlers,
// and passes it to CKyrUpdClientEngine::StartUpdate, which copies it whole. Handlers are shared by
// the copies. A plain record; the engine's copy is read by its handlers on the event thread.

#include <array>
#include <string>
#include <vector>

#include "KyrNetProtocol/SKyrNetContainerCfg.h"
#include "KyrUc/Client/CKyrUpdClientHandler.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrFileLock;
class CKyrRpcOwner;

// Entries of the handler table: entry i runs in engine state i + 2.
constexpr int KYR_UPD_HANDLER_COUNT = 18;

struct SKyrUpdClientEngineParams
{
    SKyrUpdClientEngineParams();

    // First application id of GetBuildInfo (the launcher's own files).
    int m_updaterAppId = 35;
    // Further application ids of GetBuildInfo, in order.
    std::vector<int> m_appIds;
    // Connect only: the run ends once the connection stands.
    bool m_fastLoginMode = false;
    bool m_debugDisableFileOperations = false;
    bool m_debugReuseHandledPeers = false;
    bool m_checkBuildInfoSignature = true;
    std::vector<char> m_buildInfoPublicKey;
    // The update server's connection; its login kind is 2 (low-level update) or 3.
    SKyrNetContainerCfg m_usCfg;
    // Seconds ConnectToUs waits for the update-server node; 0 waits without limit.
    float m_connectionTimeout = 0.0f;
    // A connection lost during a download is made again.
    bool m_reconnectOnDisconnect = false;
    // Seconds the update server may stay silent while a handler waits for its answer (the build
    // information, blocks asked of it); then the connection counts as lost (DISCONNECTED, made again
    // as a lost one is). 0 waits without limit.
    float m_serverIdleLimit = 0.0f;
    // Reconnects in a row that may bring neither the build information (the first time it comes in
    // a run) nor a block; the connection lost after them ends the run with its error (DISCONNECTED or
    // DISCONNECTED_PROT). Any such progress starts the count again.
    int m_maxReconnectsWithoutProgress = 10;

    // Peer-to-peer part, read by the P2P system: further RPC implementations for the engine's net
    // container (the window's game-master receiver among them; not owned), the P2P switch, the
    // outgoing peer links' configuration, whether incoming peers are allowed and the peer server's
    // configuration (its listening port goes to the peers database).
    std::vector<CKyrRpcOwner*> m_rpcImpls;
    bool m_p2pEnabled = false;
    SKyrNetContainerCfg m_p2pClientCfg;
    bool m_p2pAllowIncoming = false;
    SKyrNetContainerCfg m_p2pServerCfg;
    // Read by the P2P system only.
    bool m_upnpEnabled = false;

    // The current log: sent by SendError, never collected or deleted by SendDumps.
    std::wstring m_pathCurrentLog;
    // SendDumps: upload dumps, always upload logs, and its limits; the file-size limit also bounds
    // the log that SendError sends.
    bool m_checkDumps = false;
    bool m_forceLogs = false;
    int m_maxNumDumps = 0;
    int m_maxNumLogs = 0;
    int m_maxDaysOld = 0;
    int m_logUploadLimit = 0;
    int m_maxSumSize = 0;

    // The install folder's lock that the launcher holds for the run (borrowed; it outlives the run),
    // or null. Before each step of the run, so before its first write and before it reports the
    // update finished, the engine checks that the lock's file has stood at its name throughout, and
    // the lock tells it at once, in the middle of a step too, when the file leaves it: a file moved or
    // replaced by another user lets another launcher in, so the run writes no more and ends with
    // FILE_ERROR.
    CKyrFileLock* m_folderLock = nullptr;

    // The user's system information, sent with the crash dumps.
    CKyrRpcArgs::CUsUserSysInfo m_sysInfo;

    std::array<CKyrSmartPtr<CKyrUpdClientHandler>, KYR_UPD_HANDLER_COUNT> m_handlers;
};
