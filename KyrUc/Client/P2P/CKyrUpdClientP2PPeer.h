#pragma once
// CKyrUpdClientP2PPeer: one link to another launcher in the block exchange. An outgoing link owns
// the container that connects to the remote launcher's peer server (StartConnection); an incoming
// one is bound (weakly) to the remote's node in this launcher's peer server (Accepted). In a usable
// state (ACCEPTED or CONNECTED) every CheckState announces the blocks held since the last
// announcement (IHave, in lists of at most MAX_ON_IHAVE_NUM_ITEMS) and, with no request pending,
// asks for one block the remote announced (INeed); SendData serves the remote's request. Every
// received call is checked: a remote that breaks a rule (too many items, a hash outside the build,
// unrequested, misdirected or corrupted data) is black-listed by its IP in the peers database and
// the link is marked disconnected, so the core drops it.
//
// A block asked for that does not come within REQUEST_TIMEOUT, or a connection that stays silent
// for its receive time-out, ends the link as slow (not black-listed): a peer that goes quiet holds a
// link for a bounded time only. A link lives by new gains: the remote gives this launcher a block it
// lacked, or asks for a block it holds that it has not asked for before on this link (keep-alives,
// offers, the same request again and anything else count for nothing). A link with no such gain for
// IDLE_TIMEOUT (long enough for an honest peer that has nothing to ask yet) ends as idle. When its
// slot is wanted only what it gave counts (GetSlotFacts; the core decides and ends it with Evict).
// A link that ends idle or evicted, or with a block of its remote's offer still awaited (a slow
// peer, or one that offered and never sent), puts its address on the peers database's idle list:
// the peer server refuses the address for a pause, so that it cannot link again at once and offer
// again. An outgoing link that ends without a broken rule leaves its peer server to be tried again
// after the others. A block whose Data call would not pass one peer frame is neither announced nor
// sent, and only a block that went out counts as sent.
//
// Held strongly by the P2P core, by an incoming link's node and by an outgoing link's container and
// its remote node; Disconnect lets the container go. The engine outlives every link; of the core the
// link keeps what it uses (the wake event, the crypto provider) by strong references, so a network
// thread that reaches the link after the core's run has ended finds them.
// Threads: the P2P thread (StartConnection, CheckState, GetRating, SendData, Disconnect), I/O workers
// (Accepted, OnIHave, OnINeed, OnData), net threads (SetConnected, SetDisconnected, without the
// lock: the two flags are atomic). m_lock is re-entrant and guards the rest; lock order: m_lock,
// then the storage's, the peers database's and the network objects' locks. The handled list is
// written and the container or node closed after m_lock is left; a Data call's block is assembled
// and hashed before it is taken.

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "KyrUc/Client/P2P/CKyrUpdClientP2PNode.h"
#include "KyrUc/Client/P2P/IKyrUpdClientP2PPeer.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/Crypt/CKyrCrProv.h"

class CKyrNetContainer;
class CKyrUpdClientEngine;
class CKyrUpdClientP2PCore;

class CKyrUpdClientP2PPeer : public IKyrUpdClientP2PPeer
{
public:
    // The largest IHave accepted, and so the largest one sent.
    static constexpr int MAX_ON_IHAVE_NUM_ITEMS = 10000;
    // The largest INeed accepted.
    static constexpr int MAX_ON_INEED_NUM_ITEMS = 1;
    // How long an outgoing link may take to connect, in seconds of the environment's clock.
    static constexpr double CONNECT_TIMEOUT = 30.0;
    // How long a requested block may take to arrive, in seconds of the environment's clock.
    static constexpr double REQUEST_TIMEOUT = 60.0;
    // How long a usable link may go without a new gain (see above), in seconds of the environment's
    // clock: a peer that links early may have nothing to ask for minutes; a pending request of ours
    // is timed by REQUEST_TIMEOUT instead.
    static constexpr double IDLE_TIMEOUT = 300.0;

    CKyrUpdClientP2PPeer(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core);
    ~CKyrUpdClientP2PPeer() override;

    bool StartConnection(const std::string& address, int port) override;
    void Accepted(CKyrUpdClientP2PNode* node) override;
    int CheckState(bool& isSending) override;
    int GetRating() override;
    void SendData(bool& blockSent) override;
    std::string GetIp() override;
    bool GetSlotFacts(SKyrP2PSlotFacts& facts) override;
    void Evict() override;
    void Disconnect() override;

    int GetState();
    // The remote's node: an incoming link's while it lives, an outgoing link's remote peer server once
    // connected; else null.
    CKyrSmartPtr<CKyrUpdClientP2PNode> GetNode();

    // The remote's calls; false refuses the call.
    bool OnIHave(const std::vector<CKyrRpcArgs::CUsHash>& hashes);
    bool OnINeed(const std::vector<CKyrRpcArgs::CUsHash>& hashes);
    bool OnData(const std::vector<CKyrRpcArgs::CUsTransferUnit>& units);
    // Checks one Data call's units (one block, in order) and gives the block; false (logged) when they
    // are malformed or do not hash to their hash.
    bool AssembleBlock(const std::vector<CKyrRpcArgs::CUsTransferUnit>& units, std::vector<char>& block);

    // Set by the container or node on the net threads.
    void SetDisconnected() { m_disconnected = true; }
    void SetConnected() { m_connected = true; }

    // The rating of a partner that was sent and gave the counts of blocks (GetRating without the
    // state): 1000 for a new one, 10000 for one that only gave, falling towards 0 for one that only
    // took, in between by what came back per block sent.
    static int Rate(int sent, int received);

    // Counters, for the owner's summary and tests.
    int GetNumBlocksSent();
    int GetNumBlocksReceived();
    int GetNumAnnounced();

private:
    // Under m_lock: puts the address into the black list and marks the link disconnected.
    void BlackList();
    // Under m_lock: the remote gave a block this launcher lacked, or asked for a new one, now.
    void NoteNewGain();
    // Under m_lock: marks the link disconnected and puts its address on the idle list.
    void EndIdle();
    // Under m_lock, once the link is found disconnected (any cause): an outgoing link's peer server is
    // to be tried again (the peers database refuses a black-listed one), and a link that ended with
    // a block of its remote's offer still awaited puts its address on the idle list. Once per link.
    void NoteEnd();
    // Under m_lock: the link is found usable for the first time now.
    void NoteUsable(double now);
    // Under m_lock: the state, without noting the end.
    int StateNow();
    // The largest Data call a peer link carries: the frame limit of the peer configurations.
    int FrameLimit() const;

    // Set at construction.
    CKyrUpdClientEngine* const m_engine;
    const CKyrSmartPtr<CKyrMtEvent> m_wakeEvent;
    const CKyrSmartPtr<CKyrCrProv> m_crProv;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    // Never cleared once set.
    std::atomic<bool> m_disconnected{false};
    std::atomic<bool> m_connected{false};
    // Guarded by m_lock.
    std::string m_address;
    bool m_accepted = false;
    CKyrWeakPtr<CKyrUpdClientP2PNode> m_node;
    CKyrSmartPtr<CKyrNetContainer> m_container;
    // From the link's making until StartConnection: a link asked before it is started or accepted
    // is connecting, not 30 s late against a clock that began long ago.
    double m_connectStartTime;
    // An outgoing link's port, to try its peer server again after the link's end.
    int m_port = 0;
    // Set when the link is first found usable (the admission, for an incoming one), and when.
    bool m_wasUsable = false;
    double m_usableTime = 0.0;
    // When the remote last gave a block or asked for a new one (or the link became usable), and
    // whether it did since the link became usable.
    double m_lastNewGainTime = 0.0;
    bool m_gainedNew = false;
    // When the remote last gave this launcher a block it lacked; 0.0 with m_gave false: never.
    bool m_gave = false;
    double m_lastGiveTime = 0.0;
    // Set by NoteEnd; by EndIdle.
    bool m_endNoted = false;
    bool m_endedIdle = false;
    int m_numBlocksSent = 0;
    int m_numBlocksReceived = 0;
    int m_numAnnounced = 0;
    bool m_requestPending = false;
    double m_requestTime = 0.0;
    std::vector<CKyrRpcArgs::CUsHash> m_iRequestedHash;
    std::set<std::vector<char>> m_peerBlocks;
    std::vector<CKyrRpcArgs::CUsHash> m_peerRequest;
    // The held blocks the remote has asked for on this link (a request counts once); bounded by the
    // build's blocks, as the valid-hash check admits no other.
    std::set<std::vector<char>> m_askedBlocks;
};
