/*
 * Lets the update engine run without a disk, a server or peers. CFakeParts hands its doubles to
 * the engine while the test keeps pointers to set answers and read counters. ScriptedParams fills
 * the handler table with handlers that report to one CScript, where a test can wait until a state
 * is reached. Server replies are imitated by events that the fake node sets while it is being
 * called.
 */
#pragma once
// Doubles of the update engine's parts (storage, peers database, net container, update-server node
// with its P2P system, build information) and a scripted handler, shared by the engine and handler
// tests. Each double counts its calls and can be told what to answer; every member may be used from
// the engine's threads and the test's thread at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdDataCall.h"
#include "KyrUc/Client/P2P/CKyrUpdClientRouterControl.h"
#include "KyrUc/Client/P2P/KyrUpdClientP2PStandIns.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtWaiter.h"

namespace KyrUpdTest {

// Waits until the predicate holds, for at most 30 s of real time (a guard against a hang, not a
// measurement); false when it did not come true.
template <class Pred> bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, Pred pred)
{
    // The predicate runs with the mutex held, so it must not lock it again. It is checked before
    // the first wait, so a change made earlier is not missed; later changes need the same mutex
    // and a notify.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
}

class CFakeBuildInfo : public IKyrUpdClientBuildInfo
{
public:
    bool Load() override
    {
        ++m_loads;
        return m_loadResult;
    }
    bool LoadSigned(const std::vector<char>& publicKey) override
    {
        // Counted apart from Load, and the key is kept, so a test can tell which way of loading
        // was taken and with which key. Both ways give the same m_loadResult.
        ++m_signedLoads;
        m_key = publicKey;
        return m_loadResult;
    }
    bool GetHash(std::vector<char>& hash) override
    {
        // The hash is handed over even when the result is false, which exposes a caller that uses
        // it without checking.
        hash = m_hash;
        return m_hashResult;
    }

    bool m_loadResult = true;
    bool m_hashResult = true;
    std::vector<char> m_hash;
    std::atomic<int> m_loads{0};
    std::atomic<int> m_signedLoads{0};
    std::vector<char> m_key;
};

// A block of a request: only its identity matters to the engine.
class CFakeBlock : public CKyrRefTarget
{
};

// Storage made of plain members: tests set the answers, the engine's calls leave counts and lists.
// Lists, maps and smart pointers are reached under m_mutex, while single flags and numbers read
// without it are atomic. The peer methods share the table m_blocks, so a block saved from one peer
// can at once be served to another.
class CFakeStorage : public IKyrUpdClientStorage
{
public:
    CFakeStorage() : m_dataEvent(new CKyrMtEvent(true)), m_buildInfoEvent(new CKyrMtEvent(true)) {}

    bool Init(bool fileOperationsDisabled) override
    {
        ++m_inits;
        return m_initResult;
    }
    void ResetFull() override { ++m_resetFull; }
    void ResetForReconnect() override { ++m_resetForReconnect; }
    // Only noted; the save methods do not look at the flag and go on accepting data.
    void StopWrites() override { m_writesStopped = true; }
    void SetLoadedBuildInfo(const CKyrSmartPtr<IKyrUpdClientBuildInfo>& buildInfo) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_loaded = buildInfo;
        ++m_setLoaded;
    }
    CKyrSmartPtr<IKyrUpdClientBuildInfo> GetLoadedBuildInfo() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_loaded;
    }
    CKyrSmartPtr<CKyrBuildInfo> GetValidBuildInfo() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_validBuildInfo;
    }
    void SetDownloadedBuildInfo(const CKyrSmartPtr<CKyrBuildInfo>& buildInfo, bool hashIsValid) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_downloaded.push_back({buildInfo, hashIsValid});
        }
        // Set after the entry is stored and the lock is released, so a thread woken by the event
        // finds the entry and does not run into the held mutex. GetValidBuildInfo is not affected;
        // its answer comes from m_validBuildInfo alone.
        m_buildInfoEvent->Set();
    }
    void SetChangedFiles(const CKyrBuildInfo::TFileList& files, bool filesOfUpdater) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // One list serves both kinds of files, so each call replaces it, whereas the two changed
        // flags are kept apart. After two updater files and then an empty application list, the
        // list is empty and m_updaterChanged is still true.
        m_changedFiles = files;
        (filesOfUpdater ? m_updaterChanged : m_appsChanged) = !files.empty();
    }
    bool SetMissingBlocks(const CKyrUpdClientMissingBlock::TList& missing, const CKyrUpdClientMissingBlock::TList&,
                          bool) override
    {
        // Only the number of blocks is taken over. The byte size and the blocks
        // GetNextRequestForUs hands out are set by the test.
        m_missing = static_cast<int>(missing.size());
        return true;
    }
    void GetChangedFiles(bool, CKyrBuildInfo::TFileList& files) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        files = m_changedFiles;
    }
    bool CanSkipFileCheck() override { return m_canSkipFileCheck; }
    bool IsAnyFileChanged(bool expectedFilesOfUpdater) override
    {
        return expectedFilesOfUpdater ? m_updaterChanged.load() : m_appsChanged.load();
    }
    int GetNumberOfMissingBlocks() override { return m_missing; }
    int64_t GetSizeOfMissingBlocks() override { return m_missingBytes; }
    bool GetNextRequestForUs(int maximum, TKyrUpdBlockRequest& blocks) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Noted before the result is looked at, so requests that fail are recorded too.
        m_requestMaximums.push_back(maximum);
        blocks.clear();
        if (!m_requestResult)
            return false;
        // With 6 blocks left and a maximum of 4, successive calls give 4, 2 and 0 blocks, all with
        // true. An empty list therefore means nothing is left, and false means failure.
        while (static_cast<int>(blocks.size()) < maximum && m_unrequested > 0) {
            blocks.push_back(CKyrSmartPtr<CKyrRefTarget>(new CFakeBlock()));
            --m_unrequested;
        }
        return true;
    }
    bool SaveReceivedDataFromUs(const std::vector<char>& hash, int transferUnitIndex,
                                std::vector<char> data) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_savedUnits.push_back(transferUnitIndex);
        // The unit was added just above, so size - 1 is the index of this call, and the results
        // repeat in a cycle. With {true, false} the first and third calls succeed and the second
        // fails.
        return m_saveResults.empty() || m_saveResults[(m_savedUnits.size() - 1) % m_saveResults.size()];
    }
    // The peer exchange over a table of blocks: hash -> (missing, data).
    // A held block is one unit; one whose Data call would not pass the frame is left out.
    void P2pGetNewBlocksForPeer(int numSentIHave, int frameLimit, std::vector<CKyrRpcArgs::CUsHash>& hashes,
                                int& walked) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        hashes.clear();
        walked = 0;
        for (size_t i = numSentIHave; i < m_held.size(); ++i) {
            // Blocks too large for the frame are counted as well, so the caller can move its
            // position past them. With 5 held blocks, 2 already announced and one of the rest too
            // large, walked is 3 and hashes has 2 entries.
            ++walked;
            // A hash in m_held must also be in m_blocks, or at() throws.
            if (!KyrUpdBlockFitsFrame(static_cast<int64_t>(m_blocks.at(m_held[i]).second.size()), 0, frameLimit))
                continue;
            CKyrRpcArgs::CUsHash hash;
            hash.m_hash = m_held[i];
            hashes.push_back(hash);
        }
    }
    void P2pGetNextRequestForPeer(CKyrRefTarget*, const THashSet& peerHashes,
                                  std::vector<CKyrRpcArgs::CUsHash>& hashes) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        hashes.clear();
        // Gives at most one hash, the first of the peer's that is still missing here; an empty
        // list means there is nothing to ask for. Nothing is reserved, so the same block may be
        // offered for several peers until P2pSaveBlock stores it.
        for (const std::vector<char>& candidate : peerHashes) {
            auto found = m_blocks.find(candidate);
            if (found != m_blocks.end() && found->second.first) {
                CKyrRpcArgs::CUsHash hash;
                hash.m_hash = candidate;
                hashes.push_back(hash);
                return;
            }
        }
    }
    bool P2pGetDataForPeer(const std::vector<char>& hash, std::vector<CKyrRpcArgs::CUsTransferUnit>& units) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_blocks.find(hash);
        // Unknown, missing and unreadable blocks are refused before units is touched, so the
        // caller's list stays as it was.
        if (found == m_blocks.end() || found->second.first || m_unreadable.count(hash) != 0)
            return false;
        units.clear();
        CKyrRpcArgs::CUsTransferUnit unit;
        unit.m_hash = hash;
        unit.m_transferUnitIndex = 0;
        unit.m_data = found->second.second;
        units.push_back(unit);
        return true;
    }
    void P2pBlockSent() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Reading a block for a peer does not count it as sent; only this call does.
        ++m_blocksSentToPeers;
    }
    bool P2pIsValidHash(const std::vector<char>& hash, bool& isMissing) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Count and hash are recorded before the check, so invalid hashes are seen by the test as
        // well.
        ++m_validityChecks;
        m_checkedHashes.insert(hash);
        auto found = m_blocks.find(hash);
        // isMissing is written only for a known hash of 20 bytes; after false the caller's value
        // is unchanged.
        if (hash.size() != 20 || found == m_blocks.end())
            return false;
        isMissing = found->second.first;
        return true;
    }
    bool P2pSaveBlock(const std::vector<char>& hash, const std::vector<char>& data) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Recorded before the result is decided, so a save that is made to fail still shows up.
        m_savedBlocks.push_back(hash);
        if (!m_saveBlockResult)
            return false;
        auto found = m_blocks.find(hash);
        // Only a missing block takes the data and raises the count. For a block already held, or
        // an unknown hash, the call returns true and changes nothing else. The stored block is not
        // added to m_held, so it is not announced unless the test adds it.
        if (found != m_blocks.end() && found->second.first) {
            found->second = {false, data};
            ++m_blocksRecvFromPeers;
        }
        return true;
    }
    int GetBlocksRecvFromUs() override { return m_blocksRecvFromUs; }
    int GetBlocksRecvFromPeers() override { return m_blocksRecvFromPeers; }
    int GetBlocksSentToPeers() override { return m_blocksSentToPeers; }
    HANDLE GetDataIsReceivedEvent() override { return m_dataEvent->GetHandle(); }
    void SetDataIsReceivedEvent() override
    {
        // Raised before the event is set, so a thread woken by the event already sees the new
        // count.
        ++m_dataEventSets;
        m_dataEvent->Set();
    }
    void ResetDataIsReceivedEvent() override
    {
        // Runs before the reset, in the gap after the handler woke up. An event set from here is
        // wiped out by the Reset below, which lets a test play data arriving at that very moment.
        // The mutex is not held, so the callback may call the storage.
        if (m_onResetDataEvent)
            m_onResetDataEvent();
        m_dataEvent->Reset();
    }
    HANDLE GetBuildInfoIsReceivedEvent() override { return m_buildInfoEvent->GetHandle(); }

    std::mutex m_mutex;
    bool m_initResult = true;
    std::atomic<bool> m_canSkipFileCheck{false};
    std::atomic<bool> m_updaterChanged{false};
    std::atomic<bool> m_appsChanged{false};
    std::atomic<int> m_missing{0};
    // Given by the test alone; SetMissingBlocks leaves it as it is.
    std::atomic<int64_t> m_missingBytes{0};
    // Guarded by m_mutex: blocks not yet handed out, the maximums asked for, the result to give.
    int m_unrequested = 0;
    std::vector<int> m_requestMaximums;
    bool m_requestResult = true;
    CKyrSmartPtr<IKyrUpdClientBuildInfo> m_loaded;
    int m_setLoaded = 0;
    CKyrSmartPtr<CKyrBuildInfo> m_validBuildInfo;
    CKyrBuildInfo::TFileList m_changedFiles;
    // What SetDownloadedBuildInfo was given, in order.
    std::vector<std::pair<CKyrSmartPtr<CKyrBuildInfo>, bool>> m_downloaded;
    // The unit indexes given to SaveReceivedDataFromUs, and the results it gives in turn (empty:
    // always true).
    std::vector<int> m_savedUnits;
    std::vector<bool> m_saveResults;
    std::atomic<int> m_dataEventSets{0};
    // Guarded by m_mutex: the build's blocks (missing flag, data), the held hashes in announcing
    // order, the held blocks that cannot be read, the hashes given to P2pSaveBlock and its result.
    std::map<std::vector<char>, std::pair<bool, std::vector<char>>> m_blocks;
    std::vector<std::vector<char>> m_held;
    std::set<std::vector<char>> m_unreadable;
    std::vector<std::vector<char>> m_savedBlocks;
    bool m_saveBlockResult = true;
    int m_validityChecks = 0;
    // Every hash a peer announced or asked for.
    std::set<std::vector<char>> m_checkedHashes;

    // Not raised by SaveReceivedDataFromUs; a test that needs a value sets it.
    std::atomic<int> m_blocksRecvFromUs{0};
    std::atomic<int> m_blocksRecvFromPeers{0};
    std::atomic<int> m_blocksSentToPeers{0};
    std::atomic<int> m_inits{0};
    std::atomic<int> m_resetFull{0};
    std::atomic<int> m_resetForReconnect{0};
    std::atomic<bool> m_writesStopped{false};
    CKyrSmartPtr<CKyrMtEvent> m_dataEvent;
    // Set by SetDownloadedBuildInfo. A test whose node stores no answer can give it to
    // CFakeNodeUs::m_buildInfoReply instead.
    CKyrSmartPtr<CKyrMtEvent> m_buildInfoEvent;
    // Called where the handler, woken by the data event, takes it down.
    std::function<void()> m_onResetDataEvent;
};

// Takes peers in but hands none out, so no connection attempt starts from this database. Added
// peers are only listed in m_peers as host:port for the test to compare, duplicates included.
class CFakeP2PDb : public IKyrUpdClientP2PDb
{
public:
    bool Init(bool debugReuseHandledPeers, int debugListeningPort) override
    {
        m_listeningPort = debugListeningPort;
        ++m_inits;
        return m_initResult;
    }
    void ResetFull() override { ++m_resetFull; }
    void ResetForReconnect() override { ++m_resetForReconnect; }
    bool AddNewPeer(const std::string& host, int port) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_peers.push_back(host + ":" + std::to_string(port));
        return true;
    }
    void GetNewPeers(int, std::vector<SKyrP2PPeerAddress>& peers, bool& ranOut) override
    {
        peers.clear();
        // An empty list without this flag reports no peers, yet does not claim that the database
        // is used up.
        ranOut = false;
    }
    bool HasNewPeers() override { return false; }
    void AddHandledIp(const std::string&) override {}
    void AddPeerToRetry(const std::string&, int) override {}
    void AddIdleIp(const std::string&) override {}
    void ClearIdleIp(const std::string&) override {}
    bool IsIpIdle(const std::string&) override { return false; }
    void AddBlackListIp(const std::string&) override {}
    bool IsIpInBlackList(const std::string&) override { return false; }

    std::mutex m_mutex;
    std::vector<std::string> m_peers;
    bool m_initResult = true;
    std::atomic<int> m_listeningPort{0};
    std::atomic<int> m_inits{0};
    std::atomic<int> m_resetFull{0};
    std::atomic<int> m_resetForReconnect{0};
};

// Counts starts and stops separately, so a test can see whether each start was matched by a stop.
class CFakeP2PSystem : public IKyrUpdClientP2PSystem
{
public:
    void Start() override { ++m_starts; }
    void Stop() override { ++m_stops; }

    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
};

// Stands for the connection to the update server. Senders that matter to the tests store their
// arguments even when told to fail, and a reply is played by setting an event within the call,
// before the caller begins to wait. The events are plain pointers that the node does not own, so
// they must outlive its use.
class CFakeNodeUs : public IKyrUpdNodeUs
{
public:
    int GetNumBlocksRequested() override
    {
        // A callback replaces the stored number and runs without m_mutex, so it may look at the
        // node or change the situation while the engine is polling.
        if (m_onGetNumBlocksRequested)
            return m_onGetNumBlocksRequested();
        return m_outstanding;
    }
    bool SendRequest(const TKyrUpdBlockRequest& blocks) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sentRequests.push_back(static_cast<int>(blocks.size()));
        if (!m_sendResult)
            return false;
        // Raised only by a successful send, though the size is listed either way: sends of 4 and 2
        // blocks make 6 outstanding. Nothing here lowers it; the test plays the arrival of data by
        // doing so.
        m_outstanding += static_cast<int>(blocks.size());
        return true;
    }
    bool UpdateError(const CKyrRpcArgs::CUsLogFile& log) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_errorLogs.push_back(log);
        return m_sendResult;
    }
    bool GetBuildInfo(const std::vector<CKyrRpcArgs::CUpdatableApplication>& applications,
                      const CKyrRpcArgs::CUsHash& hash) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_buildInfoRequests.push_back({applications, hash});
        // A failed send sets no event, just as a request that never left gets no answer.
        if (m_sendResult && m_buildInfoReply != nullptr)
            m_buildInfoReply->Set();
        return m_sendResult;
    }
    bool UploadCrashDumps(const std::vector<CKyrRpcArgs::CUsCrashDump>& dumps,
                          const std::vector<CKyrRpcArgs::CUsLogFile>& logs, const CKyrRpcArgs::CUsUserSysInfo& sysInfo,
                          const CKyrRpcArgs::CUsUpdaterInfo& updaterInfo) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_uploads.push_back({dumps, logs});
        m_uploadedSysInfo = sysInfo;
        m_uploadedUpdaterInfo = updaterInfo;
        // The dumps, logs and system details are stored by now, so whoever the event wakes finds
        // the complete upload once the mutex is free.
        if (m_sendResult && m_uploadReply != nullptr)
            m_uploadReply->Set();
        return m_sendResult;
    }
    bool SetMyMode(bool running, bool accepting, const std::string& address, int port, bool mapped) override
    {
        return m_sendResult;
    }
    bool GetMorePeers() override { return m_sendResult; }
    bool Statistics(int, int) override { return m_sendResult; }
    bool CancelDownload() override
    {
        ++m_cancels;
        // Has a result of its own, apart from m_sendResult, so a cancel can fail while other calls
        // get through. It is counted before the reply is set.
        if (m_cancelResult && m_cancelReplyEvent != nullptr)
            m_cancelReplyEvent->Set();
        return m_cancelResult;
    }
    IKyrUpdClientP2PSystem& GetP2PSystem() override { return m_p2p; }
    bool GetConnectionInfo(std::wstring& adapterDescription, std::wstring& adapterFriendlyName, int& adapterIfType,
                           std::string& localIp) override
    {
        // Without a transport the output arguments stay untouched.
        if (!m_hasTransport)
            return false;
        adapterDescription = L"Test adapter";
        adapterFriendlyName = L"eth0";
        adapterIfType = 6;
        localIp = "127.0.0.1";
        return true;
    }

    bool IsSendingCalls() override { return m_sending.load(); }

    std::mutex m_mutex;
    // Guarded by m_mutex: what was sent.
    std::vector<int> m_sentRequests;
    std::vector<CKyrRpcArgs::CUsLogFile> m_errorLogs;
    std::vector<std::pair<std::vector<CKyrRpcArgs::CUpdatableApplication>, CKyrRpcArgs::CUsHash>> m_buildInfoRequests;
    std::vector<std::pair<std::vector<CKyrRpcArgs::CUsCrashDump>, std::vector<CKyrRpcArgs::CUsLogFile>>> m_uploads;
    CKyrRpcArgs::CUsUserSysInfo m_uploadedSysInfo;
    CKyrRpcArgs::CUsUpdaterInfo m_uploadedUpdaterInfo;
    // Set by a sent UploadCrashDumps, as the server's reply would (null: no reply).
    CKyrMtEvent* m_uploadReply = nullptr;
    // The result of every sender.
    bool m_sendResult = true;
    // Set by a sent GetBuildInfo, as the storage does when the server's answer is stored (null: no
    // answer).
    CKyrMtEvent* m_buildInfoReply = nullptr;
    std::atomic<int> m_outstanding{0};
    std::function<int()> m_onGetNumBlocksRequested;
    std::atomic<bool> m_cancelResult{true};
    std::atomic<int> m_cancels{0};
    // Set by a successful CancelDownload, as the server's reply would (null: no reply).
    CKyrMtEvent* m_cancelReplyEvent = nullptr;
    bool m_hasTransport = true;
    // Calls still leaving on the connection.
    std::atomic<bool> m_sending{false};
    CFakeP2PSystem m_p2p;
};

// Opens no socket: Run returns at once on the caller's thread, and m_open tells whether a
// successful Run has not yet been followed by CloseConnection. The state of the server socket is
// independent of this and set by the test.
class CFakeNetContainer : public IKyrUpdNetContainer
{
public:
    bool Init(const SKyrNetContainerCfg& cfg) override
    {
        ++m_inits;
        // Called even when Init is going to fail, so a test can act in the middle of the engine's
        // start.
        if (m_onInit)
            m_onInit();
        return m_initResult;
    }
    bool Run(bool ownThread) override
    {
        ++m_runs;
        // Marked open before m_onRun is called, because that callback may close the connection;
        // set afterwards, the flag would stay true for a closed one.
        if (m_runResult)
            m_open = true;
        if (m_runResult && m_onRun)
            m_onRun();
        return m_runResult;
    }
    void CloseConnection() override
    {
        m_open = false;
        ++m_closes;
    }
    bool IsServerSocketConnected() override { return m_serverSocketConnected; }

    std::function<void()> m_onInit;
    // Called by Run once the connection runs (a server that closes each connection reports it here).
    std::function<void()> m_onRun;
    bool m_initResult = true;
    bool m_runResult = true;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_serverSocketConnected{false};
    std::atomic<int> m_inits{0};
    std::atomic<int> m_runs{0};
    std::atomic<int> m_closes{0};
};

// Makes the doubles once; the engine owns them, the test keeps plain pointers for the engine's
// lifetime.
class CFakeParts : public IKyrUpdClientEngineParts
{
public:
    CFakeParts()
        : m_storageOwned(new CFakeStorage()),
          m_p2pDbOwned(new CFakeP2PDb()),
          m_containerOwned(new CFakeNetContainer()),
          m_storage(m_storageOwned.get()),
          m_p2pDb(m_p2pDbOwned.get()),
          m_container(m_containerOwned.get())
    {
    }
    // Ownership moves to the engine, so a second call would return null. The object itself does
    // not move, which keeps m_storage valid; the same holds for the database and the container.
    std::unique_ptr<IKyrUpdClientStorage> CreateStorage() override { return std::move(m_storageOwned); }
    std::unique_ptr<IKyrUpdClientP2PDb> CreateP2PDb() override { return std::move(m_p2pDbOwned); }
    std::unique_ptr<IKyrUpdNetContainer> CreateNetContainer(CKyrUpdClientEngine& engine) override
    {
        return std::move(m_containerOwned);
    }
    CKyrSmartPtr<IKyrUpdClientBuildInfo> CreateBuildInfo() override
    {
        ++m_buildInfosCreated;
        // The same object each time, so a test can prepare it beforehand and read its load
        // counters later, while m_buildInfosCreated tells how often it was asked for.
        return m_buildInfo;
    }
    std::unique_ptr<IKyrUpdClientP2PSystem> CreateP2PSystem(CKyrUpdClientEngine& engine) override
    {
        // A new double for each call, separate from CFakeNodeUs::m_p2p; its counters cannot be
        // reached through the parts.
        return std::make_unique<CFakeP2PSystem>();
    }
    CKyrSmartPtr<IKyrUpdClientP2PPeer> CreateP2PPeer(CKyrUpdClientEngine&, CKyrUpdClientP2PCore&) override
    {
        return KyrMakeUnconnectablePeer();
    }
    std::unique_ptr<IKyrUpdClientP2PPeerServer> CreateP2PPeerServer() override { return KyrMakeUnavailablePeerServer(); }
    std::unique_ptr<IKyrUpdClientRouterControl> CreateRouterControl() override
    {
        // Finds no gateway: the test programs name none.
        return std::make_unique<CKyrUpdClientRouterControl>();
    }

    std::unique_ptr<CFakeStorage> m_storageOwned;
    std::unique_ptr<CFakeP2PDb> m_p2pDbOwned;
    std::unique_ptr<CFakeNetContainer> m_containerOwned;
    // Declared after the owning pointers on purpose: members are initialised in declaration order,
    // and the constructor reads these from the owners.
    CFakeStorage* m_storage;
    CFakeP2PDb* m_p2pDb;
    CFakeNetContainer* m_container;
    CKyrSmartPtr<CFakeBuildInfo> m_buildInfo{new CFakeBuildInfo()};
    std::atomic<int> m_buildInfosCreated{0};
};

// What a scripted handler does on its first run; later runs block.
enum EAction { ACT_SUCCEED, ACT_BLOCK, ACT_ERROR, ACT_CANCEL, ACT_BIND_NODE };

// The shared record of scripted handlers: per state the action of the first run, and how often the
// state's handler was popped from the queue, entered Execute and returned from HandleEvent.
class CScript
{
public:
    void Set(int state, EAction action, int error = 0)
    {
        // Has to happen before the state is first entered, as Execute reads the action only then.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_actions[state] = {action, error};
    }
    std::pair<EAction, int> Action(int state)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_actions.find(state);
        // A state without an action blocks, so the engine stops at the first state the test has
        // not scripted and stays there to be examined.
        return it != m_actions.end() ? it->second : std::make_pair(ACT_BLOCK, 0);
    }
    // The counter must be one of this object's own maps, since m_mutex guards them and WaitFor
    // waits on the same condition.
    void Count(std::map<int, int>& counter, int state)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++counter[state];
        }
        // Notified after the lock is released, so a woken waiter can take the mutex right away.
        m_cv.notify_all();
    }
    int Get(std::map<int, int>& counter, int state)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return counter[state];
    }
    bool WaitFor(std::map<int, int>& counter, int state, int count)
    {
        // Reads the map directly, because Get would lock the mutex that WaitUntil already holds. A
        // count that has gone past the target also satisfies it: with 3 entries, waiting for 2
        // returns at once.
        return WaitUntil(m_mutex, m_cv, [&] { return counter[state] >= count; });
    }

    std::map<int, int> m_popped;
    std::map<int, int> m_entered;
    std::map<int, int> m_finished;
    // Bound by ACT_BIND_NODE.
    CKyrSmartPtr<CFakeNodeUs> m_node;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int, std::pair<EAction, int>> m_actions;
};

// Plays one state of the engine as the script tells it and reports its progress in three counters.
// HandleEvent counts before and after the base class does its work, and Execute counts the entry,
// so a difference between the counters shows where a handler was skipped or is still held.
class CScriptedHandler : public CKyrUpdClientHandler
{
public:
    CScriptedHandler(CScript& script, int state) : m_script(script), m_state(state) {}

    void HandleEvent(CKyrMtEvent* threadStopEvent) override
    {
        m_script.Count(m_script.m_popped, m_state);
        CKyrUpdClientHandler::HandleEvent(threadStopEvent);
        m_script.Count(m_script.m_finished, m_state);
    }

    void Execute(CKyrMtEvent* threadStopEvent) override
    {
        // Asked before this entry is counted; the other way round the count would already be 1 and
        // the scripted action would not run.
        bool first = m_script.Get(m_script.m_entered, m_state) == 0;
        std::pair<EAction, int> action = first ? m_script.Action(m_state) : std::make_pair(ACT_BLOCK, 0);
        // Counted before the action, so a test waiting for the entry is released although the
        // handler goes on to block.
        m_script.Count(m_script.m_entered, m_state);
        switch (action.first) {
        case ACT_SUCCEED:
            return;
        case ACT_BIND_NODE:
            // The script's node is read without its mutex, so the test must set it before the
            // engine reaches this state.
            m_engine->SetNodeUs(m_script.m_node);
            return;
        case ACT_ERROR:
            m_engine->SetErrorIsDetected(action.second);
            return;
        case ACT_CANCEL:
            m_engine->Cancel();
            return;
        case ACT_BLOCK: {
            // Until the engine shuts down.
            CKyrMtWaiter waiter;
            // The stop event is the only handle waited on, and the time limit is so large that in
            // practice only a shutdown ends the wait. How it ended makes no difference, so the
            // result is dropped.
            waiter.Add(threadStopEvent->GetHandle());
            (void)waiter.Wait(false, 1e10);
            return;
        }
        }
    }

private:
    // Not owned. The script must outlive the handlers, as HandleEvent still counts m_finished
    // after a shutdown has released a blocked one.
    CScript& m_script;
    const int m_state;
};

// Parameters whose every entry is a scripted handler of the script.
inline SKyrUpdClientEngineParams ScriptedParams(CScript& script)
{
    SKyrUpdClientEngineParams params;
    // The table starts at state 2, so slot 0 plays state 2 and slot 3 plays state 5. The counters
    // are keyed by state, not by slot.
    for (int i = 0; i < KYR_UPD_HANDLER_COUNT; ++i)
        params.m_handlers[static_cast<size_t>(i)] = new CScriptedHandler(script, i + 2);
    // Any type but 2 makes the handler harness expect LOADING_BUILD_INFO first, unless fast login
    // is on; tests of the other path overwrite it.
    params.m_usCfg.m_iLoginType = 3;
    return params;
}

} // namespace KyrUpdTest
