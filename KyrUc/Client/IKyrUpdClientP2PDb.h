#pragma once
// IKyrUpdClientP2PDb: the peers database as the engine and the P2P side see it: set up at the start
// of a run, reset when the engine shuts down and before it reconnects, fed with the addresses the
// update server hands out, asked for new addresses by the P2P core, and told which addresses were
// tried (handled), whose links ended having given and taken no new block (idle), which peer servers
// to try again, and which broke the rules of the exchange (black list). The peers database
// implements it; one per engine, owned by it. Any thread.

#include <string>
#include <vector>

// A peer's address: the IP address text and the port of its peer server.
struct SKyrP2PPeerAddress
{
    std::string m_host;
    int m_port = 0;
};

class IKyrUpdClientP2PDb
{
public:
    virtual ~IKyrUpdClientP2PDb() = default;

    virtual bool Init(bool debugReuseHandledPeers, int debugListeningPort) = 0;
    virtual void ResetFull() = 0;
    virtual void ResetForReconnect() = 0;
    // A peer address from the update server's Peers call; duplicates and black-listed addresses are
    // the database's concern. True when the address was queued.
    virtual bool AddNewPeer(const std::string& host, int port) = 0;
    // Moves up to count waiting addresses into peers (emptied first); once no new address waits, peer
    // servers to try again are offered, the longest waiting first. ranOut is raised when the waiting
    // list is empty and the update server should be asked for more (at most once a minute).
    virtual void GetNewPeers(int count, std::vector<SKyrP2PPeerAddress>& peers, bool& ranOut) = 0;
    // Whether a new address (not one to try again) waits.
    virtual bool HasNewPeers() = 0;
    // An address a link was started or accepted with: not taken as a new address until a reconnect.
    virtual void AddHandledIp(const std::string& address) = 0;
    // A peer server whose outgoing link ended without breaking a rule: offered again by GetNewPeers
    // behind every new address, and not sooner than a pause after the end (until a reconnect).
    virtual void AddPeerToRetry(const std::string& address, int port) = 0;
    // An address whose link ended having given and taken no new block for its bound, lost its slot
    // for giving nothing, or ended with an offered block not sent: the peer server refuses it
    // (IsIpIdle) for a pause after that end, not longer, or until one of its links gives or takes a
    // new block (ClearIdleIp), or a reconnect.
    virtual void AddIdleIp(const std::string& address) = 0;
    virtual void ClearIdleIp(const std::string& address) = 0;
    virtual bool IsIpIdle(const std::string& address) = 0;
    // An address that broke a rule: refused until the full reset.
    virtual void AddBlackListIp(const std::string& address) = 0;
    virtual bool IsIpInBlackList(const std::string& address) = 0;
};
