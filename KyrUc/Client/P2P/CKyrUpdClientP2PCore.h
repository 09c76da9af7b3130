#pragma once
// CKyrUpdClientP2PCore: one run of the block exchange with other launchers. It announces this
// launcher to the update server (SetMyMode), serves incoming peers through its peer server or, in
// client mode, keeps at most one outgoing link, and ticks every 3 s or as soon as a link wakes it:
// each tick checks every link, drops dead ones, lets the best-rated links send (at most three blocks
// in flight together), opens a new outgoing link when client mode has none, reports the incoming
// peers (Statistics) and learns whether this host is reachable (the registry values of
// KyrUpdClientP2PStatValues.h). At the end it says goodbye, closes every link and the peer server
// and removes the port mapping.
//
// Two modes, chosen by the accept limit: above 0 the core is a peer server that accepts up to that
// many incoming peers and opens no outgoing link; at 0 it is in client mode. A peer server that no
// peer reached within the time limit falls into client mode for the rest of the run.
//
// Admission: the peer server asks CanAdmit before it admits a client and then calls Accepted; a link
// counts against the accept limit from the moment it is admitted (not only from the next tick) until
// it is no longer usable, and one address holds at most MAX_LINKS_PER_ADDRESS incoming links. A slot
// that another peer wants (a new address at the accept limit; in client mode a new peer that waits
// for the one outgoing link) goes by what the links gave this launcher, as a swarm's choking does:
// a link keeps it for its turn (EVICTION_GRACE from when it became usable), while it gave a block
// this launcher lacked within GAIN_WINDOW, and while a block it was asked for has waited less than
// REQUEST_SHIELD; past all that it gives way (SlotSpentFor), the one that has given nothing the
// longest first. So a link that only takes keeps its slot for one turn while others wait, and the
// slots of the takers rotate among the addresses that ask. An address whose link ended idle, evicted
// or with an offered block not sent is refused for the peers database's idle pause.
//
// Built on the P2P thread's stack for one run; Run (and Begin, Tick, End) on that thread only. The
// peer server's I/O workers call CanAdmit and Accepted (one admission at a time: the peer server
// serialises them); links set the wake event from any thread. m_lock guards the list of links; a
// link's Disconnect is never called under it.

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KyrNetProtocol/SKyrNetContainerCfg.h"
#include "KyrUc/Client/P2P/IKyrUpdClientP2PPeer.h"
#include "KyrUc/Client/P2P/IKyrUpdClientP2PPeerServer.h"
#include "KyrUc/Client/P2P/IKyrUpdClientRouterControl.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/Crypt/CKyrCrProv.h"

class CKyrUpdClientEngine;
class IKyrUpdClientP2PDb;
class IKyrUpdNodeUs;

class CKyrUpdClientP2PCore
{
public:
    static constexpr double TICK_TIMEOUT = 3.0;
    static constexpr int MAX_BLOCKS_IN_FLIGHT = 3;
    static constexpr int MAX_ACCEPT_LIMIT = 10;
    // Incoming links from one IP at once (players behind one router share it).
    static constexpr int MAX_LINKS_PER_ADDRESS = 2;
    // How long a link keeps a wanted slot from when it became usable, whatever it gives: its turn.
    static constexpr double EVICTION_GRACE = 60.0;
    // A link whose remote gave this launcher a block it lacked within this window keeps a wanted slot:
    // an honest slow peer gives one within the request's bound of every request.
    static constexpr double GAIN_WINDOW = 120.0;
    // How long a block this launcher asked for keeps a wanted slot for its link: an honest peer sends
    // one peer frame far sooner (the request itself is bounded by the link's REQUEST_TIMEOUT).
    static constexpr double REQUEST_SHIELD = 20.0;
    static constexpr double TIME_LIMIT = 600.0;
    static constexpr double TIME_LIMIT_INACCESSIBLE = 180.0;
    static constexpr double STATISTICS_PERIOD = 60.0;
    static constexpr double STABLE_PERIOD = 300.0;
    static constexpr double REQUEST_PERIOD = 120.0;
    // How long the set-up waits for a started peer server to listen before it announces the
    // server as not running (real seconds; its thread may start late on a busy machine, and its
    // port may be held for a while). A server announced as not running is announced as running at
    // the first tick that finds it listening (its acceptor keeps trying the port).
    static constexpr double LISTEN_WAIT = 30.0;

    // How Begin left the run.
    enum EBegin {
        BEGIN_FAILED,    // nothing was started: Run returns at once
        BEGIN_RUNNING,   // announced: loop, then End
        BEGIN_NOT_SENT,  // the announcement could not be sent: End without the loop
        BEGIN_STOPPED,   // stopped while the peer server or the router search was awaited: End
                         // without any SetMyMode
    };

    CKyrUpdClientP2PCore();
    ~CKyrUpdClientP2PCore();
    CKyrUpdClientP2PCore(const CKyrUpdClientP2PCore&) = delete;
    CKyrUpdClientP2PCore& operator=(const CKyrUpdClientP2PCore&) = delete;

    // The whole run: returns when stopEvent is signalled or the set-up fails. engine and stopEvent
    // outlive the call.
    void Run(CKyrUpdClientEngine* engine, CKyrMtEvent* stopEvent);

    // The steps of Run, public so that a test can drive a run tick by tick on its own thread.
    EBegin Begin(CKyrUpdClientEngine* engine, CKyrMtEvent* stopEvent);
    // Waits for the stop event, ticking on every wake and time-out; logs the stop.
    void MainLoop();
    void Tick();
    // After the loop: the stable count for the statistics.
    void StoreStableAtEnd();
    // sayGoodbye: SetMyMode(false) and the end-of-run registry values before the teardown.
    void End(bool sayGoodbye);

    // Whether a client from ip may be admitted now: not while its address is idle (the peers
    // database's pause after its last link ended), not when the usable links reach the accept limit
    // (every link admitted counts, not only those the last tick saw) unless it takes the slot of a
    // link that gives way (which CanAdmit ends), nor when the address holds MAX_LINKS_PER_ADDRESS of
    // them already. Called by the peer server's admission, which logs the refusal. (A core that
    // accepts peers opens no link of its own: its links are incoming ones.)
    enum EAdmission { ADMISSION_OK, ADMISSION_LIMIT, ADMISSION_ADDRESS_LIMIT, ADMISSION_IDLE };
    EAdmission CanAdmit(const std::string& ip);
    // Called by the peer server on the I/O worker that admitted node (after it counted the peer):
    // the new incoming link, already in the list.
    CKyrSmartPtr<IKyrUpdClientP2PPeer> Accepted(CKyrUpdClientP2PNode* node);

    int GetAcceptLimit() const { return m_acceptLimit.load(); }
    // Connected incoming links as the last tick counted them.
    int GetIncomingCount() const { return m_incomingCount.load(); }
    // Set by a link that stored a received block, so that the next tick runs at once.
    CKyrMtEvent& GetWakeEvent() { return *m_wakeEvent; }
    // For the links' SHA-1 of received blocks; acquired by Begin.
    CKyrCrProv& GetCrProv() { return *m_crProv; }
    double GetTimeLimit() const { return m_timeLimit; }
    // Seconds MainLoop waits for a wake before it ticks anyway.
    void SetTickTimeout(double seconds) { m_tickTimeout = seconds; }

private:
    struct SCheck
    {
        int m_incoming = 0;
        int m_outgoing = 0;
        int m_connecting = 0;
        int m_sending = 0;
        std::vector<CKyrSmartPtr<IKyrUpdClientP2PPeer>> m_dead;
        std::vector<CKyrSmartPtr<IKyrUpdClientP2PPeer>> m_candidates;
    };
    // A request for extra incoming peers sent with Statistics.
    struct SRequest
    {
        double m_time;
        int m_count;
    };

    // How an announcement to the update server went.
    enum EAnnounce { ANNOUNCED, ANNOUNCE_STOPPED, ANNOUNCE_NOT_SENT };
    // Maps the port on the home router when the peer server runs and UPnP is on, hands the statistics
    // what the router search found, and sends SetMyMode with the server running or not; a failed
    // send is reported as NETWORK_ERROR. The one step both the set-up and a late listening take.
    EAnnounce Announce(bool serverRunning);
    // At a tick: a peer server announced as not running that listens now is announced as running,
    // unless the run has fallen into client mode.
    void AnnounceLateListening();
    void CheckPeers(SCheck& check);
    // Whether a usable link gives its slot to a peer that waits for one: negative while it keeps the
    // slot (its turn, a recent block given, a young request), else how long it has given nothing
    // (the longest goes first). The one place both the admission and client mode decide.
    static double SlotSpentFor(const SKyrP2PSlotFacts& facts);
    void SendBlocks(int sending, std::vector<CKyrSmartPtr<IKyrUpdClientP2PPeer>>& candidates);
    CKyrSmartPtr<IKyrUpdClientP2PPeer> PickBestPeer(std::vector<CKyrSmartPtr<IKyrUpdClientP2PPeer>>& candidates);
    void ConnectToNewPeers(int connecting);
    void StartNewConnection(const std::string& host, int port);

    // Reachability learning (KyrUpdClientP2PCoreReach.cpp).
    void InitTimeLimit();
    void InitAcceptLimit();
    void TrackIncoming(int incoming);
    int GetWantedIncoming();
    void SendStatistics();
    void CheckTimeLimit();
    void StoreEndOfRun();

    // The environment's clock.
    static double Now();
    // The update-server node, or null after NETWORK_ERROR was reported.
    CKyrSmartPtr<IKyrUpdNodeUs> NodeOrError();
    void ReportNetworkError();

    // Set by Begin; the P2P thread only.
    CKyrUpdClientEngine* m_engine = nullptr;
    CKyrMtEvent* m_stopEvent = nullptr;
    bool m_allowIncoming = false;
    bool m_upnpEnabled = false;
    bool m_debugReuseHandledPeers = false;
    SKyrNetContainerCfg m_serverCfg;
    double m_tickTimeout = TICK_TIMEOUT;
    // The local IP without a port, as peers are told it.
    std::string m_localIp;

    // The P2P thread only.
    double m_timeLimit = TIME_LIMIT;
    double m_startTime = 0.0;
    double m_lastStatisticsTime = 0.0;
    int m_lastReportedIncoming = 0;
    double m_incomingChangeTime = 0.0;
    int m_connectingCount = 0;
    int m_outgoingCount = 0;
    // The peer server was started but announced as not running: it did not listen within LISTEN_WAIT.
    bool m_listenAwaited = false;
    std::deque<SRequest> m_requests;

    // Written by the P2P thread, read by the admission on I/O workers.
    std::atomic<int> m_acceptLimit{0};
    std::atomic<int> m_incomingCount{0};

    // Set at construction.
    CKyrSmartPtr<CKyrMtEvent> m_wakeEvent;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    CKyrSmartPtr<CKyrCrProv> m_crProv;

    // Guarded by m_lock.
    std::list<CKyrSmartPtr<IKyrUpdClientP2PPeer>> m_peers;

    // Made by Begin; the P2P thread only (the peer server's own threads reach the core).
    std::unique_ptr<IKyrUpdClientP2PPeerServer> m_peerServer;
    std::unique_ptr<IKyrUpdClientRouterControl> m_routerControl;
};
