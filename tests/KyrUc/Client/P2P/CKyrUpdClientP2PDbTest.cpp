#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyrUc/Client/P2P/CKyrUpdClientP2PDb.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// The hosts GetNewPeers hands out, one call of count n.
std::vector<std::string> Take(CKyrUpdClientP2PDb& db, int n, bool* ranOut = nullptr)
{
    std::vector<SKyrP2PPeerAddress> peers;
    bool flag = false;
    db.GetNewPeers(n, peers, flag);
    if (ranOut != nullptr)
        *ranOut = flag;
    std::vector<std::string> hosts;
    for (const SKyrP2PPeerAddress& peer : peers)
        hosts.push_back(peer.m_host + ":" + std::to_string(peer.m_port));
    return hosts;
}

TEST(CKyrUpdClientP2PDbTest, NewAddressesAreCheckedAndQueuedOncePerHost)
{
    struct SCase
    {
        const char* host;
        int port;
        bool queued;
        bool logged;
    };
    const SCase cases[] = {
        {"10.0.0.1", 0, false, false},
        {"10.0.0.1", 65536, false, false},
        {"10.0.0.1", -5, false, false},
        {"", 7000, false, false},
        {"10.0.0.1", 65535, true, true},
        {"10.0.0.1", 7000, false, true}, // the same host again, with another port
        {"10.0.0.2", 1, true, true},
        {"peer.example.com", 7000, false, false}, // a name would be resolved and slip past the list
        {"localhost", 7000, false, false},
        {"10.0.0", 7000, false, false},
        {"10.0.0.1.5", 7000, false, false},
        {"10.0.0.256", 7000, false, false},
        {"10.0.0.01", 7000, false, false},
        {"10.0.0.1 ", 7000, false, false},
        {"10..0.1", 7000, false, false},
        {"10.0.0.3:7000", 7000, false, false},
        {"0.0.0.0", 7000, true, true},
    };
    CKyrUpdClientP2PDb db;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port));
        const std::string line = "New IP is received: " + std::string(c.host) + ":" + std::to_string(c.port);
        const int before = KyrTestEnv().Capture().Count(line);
        EXPECT_EQ(db.AddNewPeer(c.host, c.port), c.queued);
        EXPECT_EQ(KyrTestEnv().Capture().Count(line) - before, c.logged ? 1 : 0);
    }
    EXPECT_EQ(Take(db, 10), (std::vector<std::string>{"10.0.0.1:65535", "10.0.0.2:1", "0.0.0.0:7000"}));
}

TEST(CKyrUpdClientP2PDbTest, HandledAndBlackListedHostsAreNotOffered)
{
    CKyrUpdClientP2PDb db;
    ASSERT_TRUE(db.AddNewPeer("10.0.0.1", 7001));
    ASSERT_TRUE(db.AddNewPeer("10.0.0.2", 7002));
    ASSERT_TRUE(db.AddNewPeer("10.0.0.3", 7003));
    db.AddBlackListIp("10.0.0.1");
    db.AddHandledIp("10.0.0.2");
    db.AddHandledIp("");
    EXPECT_TRUE(db.IsIpInBlackList("10.0.0.1"));
    EXPECT_FALSE(db.IsIpInBlackList("10.0.0.2"));
    EXPECT_FALSE(db.AddNewPeer("10.0.0.1", 7001));
    EXPECT_FALSE(db.AddNewPeer("10.0.0.2", 7002));
    EXPECT_EQ(Take(db, 5), std::vector<std::string>{"10.0.0.3:7003"});

    // A reconnect forgets the handled hosts, the full reset also the black list.
    db.ResetForReconnect();
    EXPECT_TRUE(db.AddNewPeer("10.0.0.2", 7002));
    EXPECT_FALSE(db.AddNewPeer("10.0.0.1", 7001));
    EXPECT_TRUE(db.IsIpInBlackList("10.0.0.1"));
    db.ResetFull();
    EXPECT_FALSE(db.IsIpInBlackList("10.0.0.1"));
    EXPECT_TRUE(Take(db, 5).empty());
    EXPECT_TRUE(db.AddNewPeer("10.0.0.1", 7001));
}

// Peer servers whose links ended are tried again, never shut out for the run: behind every new
// host, each a pause after its end, the longest waiting first, once each time it is put back, and
// never a black-listed one. A reconnect forgets them.
TEST(CKyrUpdClientP2PDbTest, PeerServersComeAgainBehindTheNewOnesAPauseAfterTheirEnd)
{
    CKyrUpdClientP2PDb db;
    ASSERT_TRUE(db.AddNewPeer("10.0.0.1", 7001));
    ASSERT_TRUE(db.AddNewPeer("10.0.0.2", 7002));
    EXPECT_EQ(Take(db, 1), std::vector<std::string>{"10.0.0.1:7001"});
    db.AddHandledIp("10.0.0.1");
    db.AddPeerToRetry("10.0.0.1", 7001);
    db.AddPeerToRetry("10.0.0.1", 7009);
    db.AddPeerToRetry("10.0.0.8", 7008);
    db.AddPeerToRetry("10.0.0.7", 0);
    db.AddBlackListIp("10.0.0.8");
    KyrTestEnv().AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE / 2);
    db.AddPeerToRetry("10.0.0.3", 7003);
    EXPECT_FALSE(db.AddNewPeer("10.0.0.1", 7001)) << "still handled";
    EXPECT_TRUE(db.HasNewPeers());
    // The new host first, even past the pause.
    KyrTestEnv().AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE / 2);
    EXPECT_EQ(Take(db, 1), std::vector<std::string>{"10.0.0.2:7002"});
    EXPECT_FALSE(db.HasNewPeers());
    // Then the first to end, with its first port; the black-listed one not at all, and the last
    // not before its pause is over.
    EXPECT_EQ(Take(db, 5), std::vector<std::string>{"10.0.0.1:7001"});
    EXPECT_TRUE(Take(db, 5).empty());
    KyrTestEnv().AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE / 2);
    EXPECT_EQ(Take(db, 5), std::vector<std::string>{"10.0.0.3:7003"});
    EXPECT_TRUE(Take(db, 5).empty());
    EXPECT_FALSE(db.HasNewPeers()) << "a peer server to try again is no new peer";
    // Put back after its next end, it comes again.
    db.AddPeerToRetry("10.0.0.1", 7001);
    KyrTestEnv().AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE);
    EXPECT_EQ(Take(db, 5), std::vector<std::string>{"10.0.0.1:7001"});

    db.AddPeerToRetry("10.0.0.1", 7001);
    db.ResetForReconnect();
    KyrTestEnv().AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE);
    EXPECT_TRUE(Take(db, 5).empty());
}

// An address whose link ended idle stays idle (refused by the peer server) for the pause after its
// link's last end, never longer however the clock runs meanwhile; a link of it that trades again,
// or a reconnect, ends the pause at once. The list holds 500 addresses; those whose pause is over
// make room.
TEST(CKyrUpdClientP2PDbTest, AnIdleAddressStaysIdleForThePauseAfterItsLinkEnded)
{
    const double pause = CKyrUpdClientP2PDb::IDLE_PAUSE;
    CKyrUpdClientP2PDb db;
    db.AddIdleIp("10.0.0.1");
    db.AddIdleIp("10.0.0.9");
    db.AddIdleIp("");
    EXPECT_TRUE(db.IsIpIdle("10.0.0.1"));
    EXPECT_TRUE(db.IsIpIdle("10.0.0.9"));
    EXPECT_FALSE(db.IsIpIdle("10.0.0.2"));
    EXPECT_FALSE(db.IsIpIdle(""));
    KyrTestEnv().AdvanceTime(pause / 2);
    db.AddIdleIp("10.0.0.9");
    KyrTestEnv().AdvanceTime(pause / 2 - 0.001);
    EXPECT_TRUE(db.IsIpIdle("10.0.0.1"));
    KyrTestEnv().AdvanceTime(0.001);
    EXPECT_FALSE(db.IsIpIdle("10.0.0.1")) << "its pause is over";
    EXPECT_TRUE(db.IsIpIdle("10.0.0.9")) << "its pause counts from its last end";
    db.ClearIdleIp("10.0.0.9");
    db.ClearIdleIp("10.0.0.2");
    EXPECT_FALSE(db.IsIpIdle("10.0.0.9"));
    EXPECT_EQ(KyrTestEnv().Capture().Count("IP is taken off the idle list: "), 1);
    EXPECT_TRUE(Take(db, 5).empty()) << "an idle address is not offered as a peer";
    db.AddIdleIp("10.0.0.9");
    db.ResetForReconnect();
    EXPECT_FALSE(db.IsIpIdle("10.0.0.9"));

    for (size_t i = 0; i < CKyrUpdClientP2PDb::MAX_IDLE_PEERS; ++i)
        db.AddIdleIp("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    db.AddIdleIp("10.2.0.1");
    EXPECT_FALSE(db.IsIpIdle("10.2.0.1")) << "the list is full";
    KyrTestEnv().AdvanceTime(pause);
    db.AddIdleIp("10.2.0.1");
    EXPECT_TRUE(db.IsIpIdle("10.2.0.1"));
    EXPECT_FALSE(db.IsIpIdle("10.1.0.0"));
}

TEST(CKyrUpdClientP2PDbTest, TheWaitingListHoldsFiveHundredHosts)
{
    CKyrUpdClientP2PDb db;
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(db.AddNewPeer("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 7000));
    EXPECT_FALSE(db.AddNewPeer("10.9.9.9", 7000));
    EXPECT_EQ(Take(db, 1), std::vector<std::string>{"10.0.0.0:7000"});
    EXPECT_TRUE(db.AddNewPeer("10.9.9.9", 7000));
}

TEST(CKyrUpdClientP2PDbTest, AnExhaustedListAsksForMorePeersAtMostOnceAMinute)
{
    CKyrUpdClientP2PDb db;
    ASSERT_TRUE(db.AddNewPeer("10.0.0.1", 7001));
    bool ranOut = true;
    // The last entry goes: the exhaustion is stamped, nothing is asked yet.
    EXPECT_EQ(Take(db, 1, &ranOut), std::vector<std::string>{"10.0.0.1:7001"});
    EXPECT_FALSE(ranOut);
    KyrTestEnv().AdvanceTime(59.9);
    Take(db, 1, &ranOut);
    EXPECT_FALSE(ranOut);
    KyrTestEnv().AdvanceTime(0.1);
    EXPECT_TRUE(Take(db, 1, &ranOut).empty());
    EXPECT_TRUE(ranOut);
    // The stamp moved: the next minute is waited again; a refill does not clear the stamp.
    Take(db, 1, &ranOut);
    EXPECT_FALSE(ranOut);
    ASSERT_TRUE(db.AddNewPeer("10.0.0.2", 7002));
    KyrTestEnv().AdvanceTime(60.0);
    EXPECT_EQ(Take(db, 1, &ranOut), std::vector<std::string>{"10.0.0.2:7002"});
    EXPECT_TRUE(ranOut);
    // A reconnect clears the stamp.
    db.ResetForReconnect();
    Take(db, 1, &ranOut);
    EXPECT_FALSE(ranOut);
}

TEST(CKyrUpdClientP2PDbTest, TheDebugSwitchRefillsTheListFromTheHandledHosts)
{
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "normal");
        CKyrUpdClientP2PDb db;
        ASSERT_TRUE(db.Init(debug, 7777));
        db.AddHandledIp("10.0.0.2");
        db.AddHandledIp("10.0.0.1");
        bool ranOut = false;
        Take(db, 1, &ranOut);
        KyrTestEnv().AdvanceTime(60.0);
        EXPECT_TRUE(Take(db, 1, &ranOut).empty());
        EXPECT_TRUE(ranOut);
        const std::vector<std::string> refilled{"10.0.0.1:7777", "10.0.0.2:7777"};
        EXPECT_EQ(Take(db, 5), debug ? refilled : std::vector<std::string>());
        // Handed out again, the hosts are no longer handled.
        EXPECT_EQ(db.AddNewPeer("10.0.0.1", 7001), debug);
    }
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("DEBUG: Use handled peers many times"));
}

} // namespace
