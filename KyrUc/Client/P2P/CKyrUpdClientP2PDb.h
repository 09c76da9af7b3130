#pragma once
// CKyrUpdClientP2PDb: the in-memory book of other launchers' addresses for the block exchange: the
// new peers the update server handed out and that were not tried yet (at most 500, one per host,
// first in first out), the addresses a link was started or accepted with (handled), the peer
// servers whose outgoing link ended without a broken rule (at most 500: offered again behind every
// new peer, each a pause after its end, so that no honest peer is lost for the run), the addresses
// whose link ended idle (at most 500: the peer server refuses each for IDLE_PAUSE after that end,
// or until one of its links trades again), and the black list of launchers that broke a rule of the
// exchange.
// Nothing of it is stored on disk.
//
// Owned by the engine (one per engine, made by the engine parts). Every member may be called from
// any thread: the Peers call on an I/O worker, the P2P core on the P2P thread, the admission of the
// peer server on I/O workers, Init and the resets on the engine's threads. m_lock guards everything
// and is re-entrant; nothing but the environment's clock and log is called while it is held.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KyrUc/Client/IKyrUpdClientP2PDb.h"
#include "Utils/CKyrMtCriticalSection.h"

class CKyrUpdClientP2PDb : public IKyrUpdClientP2PDb
{
public:
    static constexpr size_t MAX_NEW_PEERS = 500;
    static constexpr size_t MAX_IDLE_PEERS = 500;
    static constexpr size_t MAX_RETRY_PEERS = 500;
    // Seconds after the end of its link before a peer server is offered again.
    static constexpr double RETRY_PAUSE = 60.0;
    // Seconds between two requests for more peers once the list has run out.
    static constexpr double RAN_OUT_PERIOD = 60.0;
    // Seconds an address stays idle after its link ended idle: refused for that long, whoever else
    // arrives meanwhile.
    static constexpr double IDLE_PAUSE = 60.0;

    CKyrUpdClientP2PDb();
    ~CKyrUpdClientP2PDb() override;
    CKyrUpdClientP2PDb(const CKyrUpdClientP2PDb&) = delete;
    CKyrUpdClientP2PDb& operator=(const CKyrUpdClientP2PDb&) = delete;

    // debugReuseHandledPeers: handled addresses are offered again, with debugListeningPort, once the
    // list has run out (debugging only).
    bool Init(bool debugReuseHandledPeers, int debugListeningPort) override;
    // Forgets everything but the debug settings.
    void ResetFull() override;
    // Forgets the handled and idle addresses, the peer servers to try again and the exhaustion time;
    // new peers and the black list stay.
    void ResetForReconnect() override;
    // Drops (without a line) a host that is not a dotted IPv4 address and a port outside 1..65535;
    // after the "New IP is received" line drops a host that is waiting, handled or black-listed, and
    // any host while 500 wait.
    bool AddNewPeer(const std::string& host, int port) override;
    void GetNewPeers(int count, std::vector<SKyrP2PPeerAddress>& peers, bool& ranOut) override;
    bool HasNewPeers() override;
    void AddHandledIp(const std::string& address) override;
    // Drops (silently) a black-listed host, a port outside 1..65535 and a host already queued.
    void AddPeerToRetry(const std::string& address, int port) override;
    void AddIdleIp(const std::string& address) override;
    void ClearIdleIp(const std::string& address) override;
    bool IsIpIdle(const std::string& address) override;
    void AddBlackListIp(const std::string& address) override;
    bool IsIpInBlackList(const std::string& address) override;

    // True for "a.b.c.d" with four decimal parts of 0..255 and no leading zeros.
    static bool IsDottedIpv4(const std::string& text);

private:
    // Inserts into the set and takes a waiting entry of the address off the list.
    void AddToSet(std::set<std::string>& set, const std::string& address);

    // Set at construction.
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock.
    bool m_debugReuseHandledPeers = false;
    int m_debugListeningPort = 0;
    std::deque<SKyrP2PPeerAddress> m_newPeers;
    std::set<std::string> m_handled;
    // Idle addresses and when their link ended.
    std::map<std::string, double> m_idle;
    // Peer servers to try again, in the order their links ended (each host once).
    struct SRetry
    {
        SKyrP2PPeerAddress m_peer;
        double m_endTime;
    };
    std::deque<SRetry> m_retry;
    std::set<std::string> m_retryHosts;
    std::set<std::string> m_blackList;
    // When the new peers were last found exhausted; 0.0: not yet.
    double m_ranOutTime = 0.0;
};
