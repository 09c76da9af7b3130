#pragma once
// CKyrTestUpdateServer: an update server on 127.0.0.1 for the scenarios, the benchmarks and the
// server program, built from the same network stack as the launcher. It publishes a build from a
// folder (build information written by the build-information writer and signed with a key made for
// the run) and answers the launcher's update calls: BuildInfo for GetBuildInfo, the transfer units
// of every requested block for GetData (as single calls, RpcBatches and zipped RpcBatches in turn,
// a zipped one only when it is smaller),
// the replies to CancelDownload and UploadCrashDumps; it records UpdateError, SetMyMode,
// GetMorePeers and Statistics. Above it stands a game-master server of its own (a second, root
// container that the update server connects to as its upper node), which answers GetServers; the
// launcher reaches it through the update server, as in the field. On command it drops the
// connection after a number of units or corrupts a unit.
//
// It hands out the peers it knows as an update server does: it keeps the launchers that announced a
// running peer server (SetMyMode(1,1,address,port,..)); a launcher in client mode (SetMyMode(1,0,..))
// and a GetMorePeers get Peers with them (never the caller); Statistics(n, extra > 0) sends the
// caller's address to up to extra client-mode launchers; a launcher that leaves (SetMyMode(0,..) or
// its lost link) is forgotten.
//
// The update interfaces use 6-bit class ids: a launcher must set m_shortRpcClassIds in its
// container's configuration (ClientCfg does).
//
// The test or program thread publishes, starts, commands and destroys it; the calls are answered on
// its I/O workers. Publish before Start, or between runs of the launcher; a GetBuildInfo that comes
// while nothing is published (a server that listens first, or has just restarted) is answered once
// the build is published, never with an empty build.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/Rpc/CKyrRpcGmUc.h"
#include "KyrUc/Client/Rpc/CKyrRpcUcGm.h"
#include "KyrUc/Client/Rpc/CKyrRpcUcUs.h"
#include "KyrUc/Client/Rpc/CKyrRpcUsUc.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Update/KyrUcStartParams.h"
#include "tests/Support/CKyrTestCallLog.h"

class CKyrTestRsaKey;

// What a published build holds beside the folder's files.
struct SKyrTestPublishCfg
{
    int m_blockSize = 65536;
    int m_unitSize = 16384;
    // The launcher's own files (paths relative to the folder, '/' or '\') go to this application;
    // every other file goes to the first of m_appIds, and the further ids get empty entries. By
    // default the ids the launcher asks for.
    int m_updaterAppId = KYR_UC_UPDATER_APP_ID;
    std::vector<std::string> m_updaterFiles;
    std::vector<int> m_appIds{KYR_UC_GAME_APP_ID};
    // Spared by the launcher's clean-up: the crash dumps and the log backups by default.
    std::vector<std::wstring> m_keptFolders{L"!dmp", L"LogBackups"};
    std::vector<std::wstring> m_keptFiles;
    // Sign the build information (the launcher asks for a signature by default).
    bool m_signed = true;
};

// The game-master server's answer to GetServers.
struct SKyrTestServers
{
    std::string m_rcHost = "127.0.0.1";
    int m_rcPort = 7101;
    std::string m_ssHost = "127.0.0.1";
    int m_ssPort = 7102;
    std::string m_csHost = "127.0.0.1";
    int m_csPort = 7103;
    int m_gamePipeNumber = 1;
    std::string m_gamePipeText = "game";
};

// The answer as the launcher's event carries it to its shell.
inline CKyrUcNetEvent KyrTestServersEvent(const SKyrTestServers& servers)
{
    CKyrUcNetEvent event(CKyrUcNetEvent::KIND_GET_SERVERS_REPLY);
    event.m_rcHost = servers.m_rcHost;
    event.m_rcPort = servers.m_rcPort;
    event.m_ssHost = servers.m_ssHost;
    event.m_ssPort = servers.m_ssPort;
    event.m_csHost = servers.m_csHost;
    event.m_csPort = servers.m_csPort;
    event.m_gamePipeNumber = servers.m_gamePipeNumber;
    event.m_gamePipeText = servers.m_gamePipeText;
    return event;
}

class CKyrTestUpdateServer
{
public:
    CKyrTestUpdateServer();
    ~CKyrTestUpdateServer();
    CKyrTestUpdateServer(const CKyrTestUpdateServer&) = delete;
    CKyrTestUpdateServer& operator=(const CKyrTestUpdateServer&) = delete;

    // Reads every regular file below the folder (UTF-8 path) and builds, packs and signs the build
    // information. The units are read from the files when they are asked for, so the folder must
    // stay as it was published. False with a log line when the folder cannot be read.
    bool Publish(const std::string& folder, const SKyrTestPublishCfg& cfg = SKyrTestPublishCfg());
    // Listens on port (0: a free one) with the game-master server above; false when either does not
    // come up.
    bool Start(int port = 0);
    void Stop();
    // Stops, forgets the published build and listens again on the same port with the same key, as the
    // server program restarted with its key would: until the next Publish, GetBuildInfo is held.
    bool Restart();

    int GetPort() const;
    // The public key the launcher checks the build information with (a CryptoAPI PUBLICKEYBLOB).
    std::vector<char> GetPublicKey() const;
    // The published build and its packed image as sent.
    CKyrSmartPtr<CKyrBuildInfo> GetBuild() const;
    std::vector<char> GetImage() const;
    // A launcher's connection to this server: address, port, 6-bit class ids, node type 4, login
    // kind 3 (upper-node initialisation) with a session and keys.
    SKyrNetContainerCfg ClientCfg() const;

    // ---- commands (any thread) ----
    // Closes the launcher's connection once this many more units have been sent (0: never): at the
    // launcher's next GetData, so that the units sent before have arrived.
    void DropAfterUnits(int units);
    // Flips a byte of the next unit sent with this unit index.
    void CorruptNextUnit(int unitIndex);
    // Answers UploadCrashDumps (default) or keeps silent.
    void SetAnswerUploads(bool answer);
    // Sends the units of a GetData block after block (default) or interleaved: the first unit of
    // every block, then the second, and so on.
    void SetInterleaveUnits(bool interleave);
    // Includes zipped RpcBatches among the forms of the GetData answers (default) or not. A batch
    // is zipped (at zlib's fastest level) only when that makes it smaller, else it goes out plain.
    void SetZippedBatches(bool zip);
    // Answers GetData (default) or drops the requests unanswered, so that a download stands still.
    void SetAnswerData(bool answer);
    // Stops answering (true) or answers again: while silent the server keeps every connection open
    // but answers no GetBuildInfo, GetData, CancelDownload, UploadCrashDumps or GetServers (their
    // requests are dropped) and gives a new connection no node address, as a stopped process or a stalled path
    // would.
    void SetSilent(bool silent) { m_silent.store(silent); }
    // Goes silent (as SetSilent(true)) when a call of this name ("UploadCrashDumps", "GetData", ...)
    // arrives, leaving that call unanswered: silence at a point of the launcher's run that a test
    // could not catch from outside. Empty: never.
    void SetSilentAt(const std::string& call);
    // Answers GetServers with these values.
    void SetServers(const SKyrTestServers& servers);
    // Keeps the answers to GetServers (true) until SendHeldServers, as a game-master server that
    // answers late; false answers at once again (what is held stays held).
    void HoldServers(bool hold);
    // Sends the held answers to GetServers, with the servers set now; how many were sent.
    int SendHeldServers();
    // Caps the bytes of units sent per second for GetData, over all connections together (0: no
    // cap). Capped answers go out from a pacing thread, so a launcher's other calls are answered
    // meanwhile, one block at a time with the launchers in turn, so that none waits for the others'
    // whole requests.
    void SetDataRateCap(int64_t bytesPerSecond);
    // Holds the capped answers (true): they stay queued, the connections open, until released, so a
    // test can look at a download that stands still for as long as it needs, whatever the load.
    void HoldPacedAnswers(bool hold);
    // Holds the capped answers, as HoldPacedAnswers(true), once this many more units have gone out
    // (0: off), so that a download stops at a known point however late the test looks at it.
    void HoldPacedAnswersAfterUnits(int units);
    // Holds the capped answers, as HoldPacedAnswers(true), when the next launcher connects: what a
    // launcher asks for after a reconnect waits until the test lets it through.
    void HoldPacedAnswersAtNextConnection();
    // Adds this address to every Peers answer (an empty host: none), at its end or (first) at its
    // start.
    void SetExtraPeer(const std::string& host, int port, bool first = false);
    // From now on admits only launchers whose session was admitted with AdmitSession (the sessions
    // a login issued); the others get no node and their connection is closed. By default every
    // session is admitted.
    void AdmitOnlyIssuedSessions();
    void AdmitSession(int64_t sessionId);

    // ---- misbehaviour (any thread) ----
    // Answers every GetBuildInfo with these bytes as a new build information (empty bytes: an
    // answer without any), whatever is published and whatever hash comes; nullopt: the published
    // build again.
    void SetBuildInfoAnswer(std::optional<std::vector<char>> image);
    // Sends the next batch zipped, with a header announcing one byte less than the stream inflates
    // to, so that the launcher cannot inflate it.
    void BreakNextZippedBatch();
    // With the units of the next GetData, also sends every unit of one block of the build that the
    // request does not name; returns at once, the count of such units goes to UnrequestedUnitsSent.
    void SendUnrequestedBlockOnce();
    int64_t UnrequestedUnitsSent() const { return m_unrequestedUnitsSent.load(); }
    // Sends every unit of each requested block but its last, each that many times (0: off), so
    // that no block ever completes.
    void WithholdLastUnits(int repeats);

    // ---- what happened ----
    // One line per call received: "GetBuildInfo(4,3;hash 0)", "GetData(3)", "CancelDownload()",
    // "UploadCrashDumps(dumps 1, logs 2)", "UpdateError(<file>)", "SetMyMode(0,0,,0,0)",
    // "GetMorePeers()", "Statistics(1,2)", "GetServers()".
    CKyrTestCallLog& Calls() { return m_calls; }
    int64_t UnitsSent() const { return m_unitsSent.load(); }
    int64_t UnitBytesSent() const { return m_unitBytesSent.load(); }
    int Connections() const { return m_connections.load(); }
    // The session id of each launcher connection, in order.
    std::vector<int64_t> SessionIds() const;
    // The session of each launcher refused since AdmitOnlyIssuedSessions, in order.
    std::vector<int64_t> RefusedSessions() const;
    // GetData calls answered; they go out as single calls, RpcBatches and zipped RpcBatches in turn.
    int DataCalls() const { return m_dataCalls.load(); }
    // RpcBatches of units sent plain (the plain turns, and zipped turns whose data did not shrink)
    // and zipped.
    int PlainBatches() const { return m_plainBatches.load(); }
    int ZippedBatches() const { return m_zippedBatches.load(); }
    // One line per Peers call sent: "Peers(127.0.0.1:7000,10.1.2.3:7001) to 5", the receiver by the
    // address of its node.
    CKyrTestCallLog& PeersSent() { return m_peersSent; }
    // What the last UploadCrashDumps carried.
    std::vector<CKyrRpcArgs::CUsCrashDump> UploadedDumps();
    std::vector<CKyrRpcArgs::CUsLogFile> UploadedLogs();
    CKyrRpcArgs::CUsUpdaterInfo UploadedUpdaterInfo();
    CKyrRpcArgs::CUsUserSysInfo UploadedSysInfo();

    class CUsContainer;
    class CGmContainer;

private:
    friend class CUsContainer;
    friend class CGmContainer;

    // Where a block's bytes are in the published folder.
    struct SBlockSource
    {
        std::string m_path;
        int64_t m_offset = 0;
        int m_size = 0;
    };

    // The units of one block, read from the published file; false when it cannot be read.
    bool ReadBlock(const std::vector<char>& hash, std::vector<char>& data, int& unitSize);
    // Applies the commands to a unit about to leave.
    void BeforeUnitSent(int unitIndex, std::vector<char>& data);
    // Queues a GetData answer of the connection for the pacing thread; false when answers are not
    // capped or this is the pacing thread already.
    bool QueuePacedAnswer(const void* connection, std::function<void()> answer);
    bool OnPacingThread() const;
    // On the pacing thread: waits until the cap lets bytes more go.
    void PaceUnit(size_t bytes);
    void PacerLoop();
    // Under m_mutex: whether the capped answers are held now.
    bool PaceHeld() const;
    void StopPacer();
    // Under m_mutex: takes the connection's queued answers out of the line into dropped.
    void DropPacedAnswers(const void* connection, std::deque<std::function<void()>>& dropped);

    // A launcher that announced its P2P mode.
    struct SLauncher
    {
        CKyrWeakPtr<CKyrRouterNode> m_node;
        bool m_serving = false;
        std::string m_address;
        int m_port = 0;
    };
    // Whether the server is silent for a call of this name; goes silent first when SetSilentAt named it.
    bool IsSilentAt(const std::string& call);
    // True when a launcher of the session may have a node (a refusal is recorded).
    bool Admits(int64_t sessionId);
    // The peer servers known, but the launcher of node address dns, and the extra address; under
    // m_peersMutex.
    std::vector<CKyrRpcArgs::CNetAddress> PeersFor(int dns);

    std::unique_ptr<CKyrTestRsaKey> m_key;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    CKyrSmartPtr<CKyrBuildInfo> m_build;
    std::vector<char> m_image;
    std::vector<char> m_imageHash;
    std::map<std::vector<char>, SBlockSource> m_blocks;
    int m_dropAfter = 0;
    bool m_dropPending = false;
    std::vector<int> m_corrupt;
    bool m_answerUploads = true;
    bool m_answerData = true;
    bool m_interleave = false;
    bool m_zipBatches = true;
    bool m_breakZip = false;
    bool m_sendUnrequested = false;
    int m_withholdRepeats = 0;
    SKyrTestServers m_servers;
    bool m_holdServers = false;
    // The held answers to GetServers; each holds its launcher's node.
    std::vector<std::function<bool()>> m_heldServers;
    // The answers to GetBuildInfo held until a build is published; each holds its launcher's node.
    std::vector<std::function<bool()>> m_heldBuildInfo;
    std::optional<std::vector<char>> m_buildInfoAnswer;
    std::vector<CKyrRpcArgs::CUsCrashDump> m_dumps;
    std::vector<CKyrRpcArgs::CUsLogFile> m_logs;
    CKyrRpcArgs::CUsUpdaterInfo m_updaterInfo;
    CKyrRpcArgs::CUsUserSysInfo m_sysInfo;
    int64_t m_dataRateCap = 0;
    std::chrono::steady_clock::time_point m_paceNext;
    // The answers waiting by connection, and the connections in their turn.
    std::map<const void*, std::deque<std::function<void()>>> m_pacedAnswers;
    std::deque<const void*> m_pacingTurns;
    bool m_pacerStop = false;
    bool m_paceHeld = false;
    int m_holdAfterUnits = 0;
    // The connection count at which the capped answers are held (0: none).
    int m_holdAtConnection = 0;
    std::condition_variable m_pacerWake;
    std::thread m_pacer;

    // A lost link is reported while m_mutex may be held (a drop on command): the peers have their
    // own lock, taken after m_mutex if at all.
    std::mutex m_peersMutex;
    // Guarded by m_peersMutex: launchers by the address of their node.
    std::map<int, SLauncher> m_launchers;
    std::string m_extraPeerHost;
    int m_extraPeerPort = 0;
    bool m_extraPeerFirst = false;

    CKyrTestCallLog m_calls;
    CKyrTestCallLog m_peersSent;
    std::atomic<int64_t> m_unitsSent{0};
    std::atomic<int64_t> m_unitBytesSent{0};
    std::atomic<int> m_connections{0};
    // Guarded by m_sessionMutex (a leaf lock).
    mutable std::mutex m_sessionMutex;
    std::vector<int64_t> m_sessionIds;
    bool m_admitOnlyIssued = false;
    std::vector<int64_t> m_issuedSessions;
    std::vector<int64_t> m_refusedSessions;
    std::atomic<bool> m_silent{false};
    // Guarded by m_sessionMutex.
    std::string m_silentAt;
    std::atomic<int> m_dataCalls{0};
    std::atomic<int> m_plainBatches{0};
    std::atomic<int> m_zippedBatches{0};
    std::atomic<int64_t> m_unrequestedUnitsSent{0};

    CKyrSmartPtr<CGmContainer> m_gm;
    CKyrSmartPtr<CUsContainer> m_us;
};
