/*
 * Steps the peer-to-peer core of the update client through a run and checks what it announces to
 * the server, which peers it links to or lets send, and what it stores for the next run. Most
 * tests set parameters and doubles, call Begin, then move the clock with Advance and call Tick by
 * hand, so each decision falls in a known tick. The outcome is read from the calls recorded on the
 * node, the peers and router of the fake world, and the stored statistics. Order matters: stored
 * values and parameters have to be in place before Begin, and a changed peer state shows only at
 * the next Tick. One test runs the core's own loop on a thread and steers it through events
 * instead.
 */
#include <gtest/gtest.h>

#include <map>

#include "tests/KyrUc/Client/P2P/KyrP2PCoreFixture.h"

namespace {

using namespace KyrP2PTest;
using Core = CKyrUpdClientP2PCore;
using P = IKyrUpdClientP2PPeer;

// Statistics of an earlier run that steer the next one. With -1 kept for an absent value, 0 stays
// usable as a stored one: "0 incoming when disconnected" gives a limit of 0, while nothing stored
// gives 10.
struct SPreset
{
    int accessible = -1; // -1: absent
    int incomingWhenDisconnected = -1;
    int stable = -1;
};

// Returns void because the fatal gtest assertions demand it. A failed assertion leaves only this
// helper, so the calling test carries on with the failure recorded.
void Preset(const SPreset& preset)
{
    if (preset.accessible >= 0) {
        ASSERT_TRUE(KyrSetP2pStatMyHostIsAccessible(preset.accessible != 0));
    }
    if (preset.incomingWhenDisconnected >= 0) {
        ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(preset.incomingWhenDisconnected));
    }
    if (preset.stable >= 0) {
        ASSERT_TRUE(KyrSetP2pStatNumStableIncoming(preset.stable));
    }
}

// The accept limit and the time limit depend on different stored values, so the table varies them
// separately. The limit in turn decides whether a server is started, a port mapped and the run
// announced as accepting.
TEST_F(CKyrP2PCoreTest, RegistryPresetsDecideHowARunStarts)
{
    struct SCase
    {
        const char* name;
        SPreset preset;
        bool allowIncoming;
        int limit;
        double timeLimit;
        const char* setMyMode;
    };
    // With nothing stored the limit is 10. A count of 4 at a disconnection lowers it to 3, but a
    // stable count of 6 lifts that to 6, and a stable 15 is held to 10. An inaccessible host keeps
    // the limit of 10 and only shortens the time limit from 600 to 180 seconds. Incoming peers
    // switched off give 0 whatever is stored.
    const SCase cases[] = {
        {"nothing stored", {}, true, 10, 600.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"0 incoming when disconnected", {-1, 0, -1}, true, 0, 600.0, "SetMyMode(1,0,127.0.0.1,7000,0)"},
        {"4 when disconnected, stable 6", {-1, 4, 6}, true, 6, 600.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"4 when disconnected, no stable", {-1, 4, -1}, true, 3, 600.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"stable 15", {-1, -1, 15}, true, 10, 600.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"host found inaccessible", {0, -1, -1}, true, 10, 180.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"host accessible", {1, -1, -1}, true, 10, 600.0, "SetMyMode(1,1,127.0.0.1,7000,0)"},
        {"incoming not allowed", {0, 5, 5}, false, 0, 600.0, "SetMyMode(1,0,127.0.0.1,7000,0)"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp for the test, so each row first closes the run before it and
        // then opens a fresh one. The SetUp of the last row is paired with gtest's own TearDown.
        TearDown();
        SetUp();
        Preset(c.preset);
        m_params.m_p2pAllowIncoming = c.allowIncoming;
        m_params.m_upnpEnabled = true;
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        EXPECT_EQ(m_core->GetAcceptLimit(), c.limit);
        EXPECT_EQ(m_core->GetTimeLimit(), c.timeLimit);
        // The second argument follows the limit and drops to 0 with it, while the address and port
        // are sent even when no peers are taken.
        EXPECT_EQ(Calls(), std::vector<std::string>{c.setMyMode});
        EXPECT_EQ(m_engine->GetStat().m_p2pAcceptLimitAtStart.load(), c.limit);
        // A peer server and a port mapping only where peers are taken.
        EXPECT_EQ(m_world->m_server.m_inits.load(), c.limit > 0 ? 1 : 0);
        EXPECT_EQ(m_world->m_server.m_port.load(), c.limit > 0 ? 7000 : 0);
        EXPECT_EQ(m_world->m_router.m_mapCalls.size(), c.limit > 0 ? 1u : 0u);
        m_core->End(true);
        EXPECT_EQ(LastCall(), "SetMyMode(0,0,,0,0)");
        // The unmapping follows the parameter, not the limit: the row with a limit of 0 and
        // incoming allowed mapped nothing and still unmaps once.
        EXPECT_EQ(m_world->m_router.m_unmaps.load(), c.allowIncoming ? 1 : 0);
    }
}

TEST_F(CKyrP2PCoreTest, AMappedPortIsAnnouncedWithTheRoutersAddress)
{
    m_params.m_upnpEnabled = true;
    m_world->m_router.m_map = true;
    m_world->m_router.m_externalIp = "203.0.113.7";
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    EXPECT_EQ(m_world->m_router.m_mapCalls, std::vector<std::string>{"127.0.0.1:7000"});
    EXPECT_EQ(Calls(), std::vector<std::string>{"SetMyMode(1,1,203.0.113.7,7000,1)"});
    CKyrRpcArgs::CUsUpdaterInfo info;
    m_engine->GetStat().CollectUpdaterInfo(info);
    EXPECT_TRUE(info.m_upnpIsUsed);
    EXPECT_TRUE(info.m_upnpDeviceIsFound);
}

// The limit and the announcement part ways here. The limit stays at 10, yet the second argument is
// 0 and no port is mapped, since there is no running server for the router to forward to.
TEST_F(CKyrP2PCoreTest, APeerServerThatDoesNotRunIsAnnouncedAsNotAccepting)
{
    m_world->m_server.m_runResult = false;
    m_params.m_upnpEnabled = true;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    EXPECT_EQ(m_core->GetAcceptLimit(), 10);
    EXPECT_EQ(Calls(), std::vector<std::string>{"SetMyMode(1,0,127.0.0.1,7000,0)"});
    EXPECT_TRUE(m_world->m_router.m_mapCalls.empty());
}

// Begin waits once for the server to listen and goes on without it, leaving the announcement to a
// later tick. The three parts cover a server that listens late, one that listens too late, and a
// stop during the wait.
TEST_F(CKyrP2PCoreTest, APeerServerIsAnnouncedAsAcceptingOnlyOnceItListens)
{
    // The server's threads run but its port takes no connections yet (another process holds it, say).
    m_world->m_server.m_listens = false;
    m_world->m_server.m_neverListensWait = 0.05;
    m_params.m_upnpEnabled = true;
    m_world->m_router.m_map = true;
    m_world->m_router.m_externalIp = "203.0.113.7";
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    EXPECT_EQ(m_world->m_server.m_listenWaits.load(), 1);
    EXPECT_EQ(Calls(), std::vector<std::string>{"SetMyMode(1,0,127.0.0.1,7000,0)"});
    EXPECT_TRUE(m_world->m_router.m_mapCalls.empty());
    auto& log = KyrTestEnv().Capture();
    EXPECT_EQ(log.Count("The peer server does not listen on port 7000 yet; it is announced as not running until it does"), 1);
    // The look at the stop event that follows the wait is no negative wait.
    EXPECT_FALSE(log.Contains("Negative timeout"));
    // Still not listening, so this tick has nothing new to tell the server and the single call
    // from Begin stands.
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 1u);

    // It listens: the next tick maps the port and announces it, once.
    m_world->m_server.m_listens = true;
    m_core->Tick();
    EXPECT_EQ(m_world->m_router.m_mapCalls, std::vector<std::string>{"127.0.0.1:7000"});
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetMyMode(1,0,127.0.0.1,7000,0)", "SetMyMode(1,1,203.0.113.7,7000,1)"}));
    EXPECT_TRUE(log.Contains("The peer server listens on port 7000 now; it is announced as running"));
    // A further tick with the server still listening must not announce it again; the count stays
    // at the two calls.
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 2u);

    // One that listens only after the run fell into client mode is not announced.
    TearDown();
    SetUp();
    m_world->m_server.m_listens = false;
    m_world->m_server.m_neverListensWait = 0.05;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    // One second past the time limit with no peer accepted, so the next tick gives up the server
    // role and announces an empty address and port 0.
    Advance(m_core->GetTimeLimit() + 1.0);
    m_core->Tick();
    EXPECT_EQ(LastCall(), "SetMyMode(1,0,,0,0)");
    // Listening now must not undo the fall into client mode: the last call and the count of two
    // both stay as they were.
    m_world->m_server.m_listens = true;
    m_core->Tick();
    EXPECT_EQ(LastCall(), "SetMyMode(1,0,,0,0)");
    EXPECT_EQ(Calls().size(), 2u);

    // Stopped while it waits: nothing is announced, and the end says no goodbye.
    TearDown();
    SetUp();
    m_world->m_server.m_listens = false;
    // The stop event is set before Begin, so the wait for the port ends in BEGIN_STOPPED instead
    // of an announcement of a server that is not accepting.
    m_stop->Set();
    EXPECT_EQ(Begin(), Core::BEGIN_STOPPED);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(CKyrP2PCoreTest, SetUpFailuresReportANetworkErrorAndStartNothing)
{
    // No node.
    m_params.m_p2pAllowIncoming = true;
    // The engine is started directly and the core is made by hand, which leaves the engine without
    // the node that the announcement needs. Begin has to notice this before it initialises the
    // peer server.
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    m_core = std::make_unique<CKyrUpdClientP2PCore>();
    EXPECT_EQ(m_core->Begin(m_engine.Get(), m_stop.Get()), Core::BEGIN_FAILED);
    EXPECT_EQ(m_engine->GetError(), CKyrUpdClientEngine::NETWORK_ERROR);
    EXPECT_EQ(m_world->m_server.m_inits.load(), 0);

    // The announcement cannot be sent: no loop, the goodbye is tried all the same.
    TearDown();
    SetUp();
    // Makes the node's peer-to-peer calls fail. The result differs from BEGIN_FAILED because this
    // run got as far as its announcement.
    m_node->m_p2pResult = false;
    EXPECT_EQ(Begin(), Core::BEGIN_NOT_SENT);
    EXPECT_EQ(m_engine->GetError(), CKyrUpdClientEngine::NETWORK_ERROR);
}

TEST_F(CKyrP2PCoreTest, ClientModeKeepsOneOutgoingLinkAndAsksForOneAddressAfterItDied)
{
    // Without incoming peers the accept limit is 0 from the start, so the first tick already looks
    // for an outgoing link.
    m_params.m_p2pAllowIncoming = false;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.2", 7002));
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.3", 7003));

    m_core->Tick();
    ASSERT_EQ(m_world->Connections(), std::vector<std::string>{"10.0.0.1:7001"});
    // Connecting, then connected: no second link.
    m_core->Tick();
    m_world->Peer(0)->m_state = P::PEER_STATE_CONNECTED;
    m_core->Tick();
    EXPECT_EQ(m_world->Connections().size(), 1u);

    // Dead: dropped, and exactly one more address is taken.
    m_world->Peer(0)->m_state = P::PEER_STATE_DISCONNECTED;
    m_core->Tick();
    EXPECT_EQ(m_world->Peer(0)->m_disconnects.load(), 1);
    EXPECT_EQ(m_world->Connections(), (std::vector<std::string>{"10.0.0.1:7001", "10.0.0.2:7002"}));

    // A link that cannot start is dropped silently and the next tick takes the next address.
    m_world->Peer(1)->m_state = P::PEER_STATE_DISCONNECTED;
    m_world->m_peerStartResult = false;
    m_core->Tick();
    EXPECT_EQ(m_world->Connections().size(), 3u);
    m_world->m_peerStartResult = true;
    // The first three addresses are spent, so a fourth is needed to show that the failed link left
    // the slot free.
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.4", 7004));
    m_core->Tick();
    EXPECT_EQ(m_world->Connections().back(), "10.0.0.4:7004");
    // The address list ran empty on the way, but the clock never moved, so the minute before a
    // request for more peers has not passed and the opening announcement remains the only call.
    EXPECT_EQ(Calls(), std::vector<std::string>{"SetMyMode(1,0,127.0.0.1,7000,0)"});
}

// The one outgoing link of client mode keeps its slot while nobody new waits (a peer server to try
// again is no new peer); when a new peer waits it leaves once it is past its turn and gives nothing:
// neither a block within the window nor a block awaited for less than the shield keeps it.
TEST_F(CKyrP2PCoreTest, ClientModesLinkLeavesForANewPeerOnlyWhenItGivesNothingPastItsTurn)
{
    // The thresholds come from the core itself, so the rows sit exactly on or one second inside
    // each limit even if its value is changed.
    const double turn = Core::EVICTION_GRACE;
    const double window = Core::GAIN_WINDOW;
    const double shield = Core::REQUEST_SHIELD;
    m_params.m_p2pAllowIncoming = false;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
    m_core->Tick();
    CKyrSmartPtr<CFakePeer> link = m_world->Peer(0);
    // Replaces the three figures by which the core judges a link, under the peer's own mutex. A
    // value of -1 means that it has not happened: no block given, or none asked for.
    auto facts = [&](double usableFor, double gaveFor, double requestFor) {
        std::lock_guard<std::mutex> guard(link->m_mutex);
        link->m_slotFacts = {usableFor, gaveFor, requestFor};
    };
    link->m_state = P::PEER_STATE_CONNECTED;
    // Ten turns old and without any block given, this link would have to leave if a new peer
    // waited. That it stays is due only to the retry address not counting as new.
    facts(10 * turn, -1.0, -1.0);
    m_core->Tick();
    Db().AddPeerToRetry("10.0.0.9", 7009);
    Advance(CKyrUpdClientP2PDb::RETRY_PAUSE);
    m_core->Tick();
    EXPECT_EQ(link->m_evictions.load(), 0) << "nobody new waits";

    struct SRow
    {
        const char* name;
        double usableFor, gaveFor, requestFor;
        bool leaves;
    };
    // The limits are inclusive: a link leaves at exactly one turn, and a block given exactly one
    // window ago no longer protects it. One second less and it stays. The last row puts gift and
    // request both on their limits, so neither can hide the other.
    const SRow rows[] = {
        {"within its turn", turn - 1.0, -1.0, -1.0, false},
        {"past its turn, gave nothing", turn, -1.0, -1.0, true},
        {"gave a block within the window", 10 * turn, window - 1.0, -1.0, false},
        {"gave its last block a window ago", 10 * turn, window, -1.0, true},
        {"a block asked for within the shield", 10 * turn, -1.0, shield - 1.0, false},
        {"a block asked for a shield ago", 10 * turn, window, shield, true},
    };
    int octet = 2;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string next = "10.0.0." + std::to_string(octet) + ":" + std::to_string(7000 + octet);
        ASSERT_TRUE(Db().AddNewPeer("10.0.0." + std::to_string(octet), 7000 + octet));
        ++octet;
        facts(row.usableFor, row.gaveFor, row.requestFor);
        // The count before the tick is also the index of the next peer, which is how the new link
        // is fetched at the end of the row.
        const size_t linked = m_world->Connections().size();
        m_core->Tick();
        EXPECT_EQ(link->m_evictions.load(), row.leaves ? 1 : 0);
        if (row.leaves) {
            EXPECT_EQ(link->m_disconnects.load(), 1);
            EXPECT_EQ(m_world->Connections().size(), linked + 1) << "the new peer is linked in the same tick";
        } else {
            EXPECT_EQ(m_world->Connections().size(), linked);
            // A link that stayed is ended by hand so that the waiting address gets its slot. Both
            // branches thus finish with one more connection and a fresh link for the next row.
            link->m_state = P::PEER_STATE_DISCONNECTED;
            m_core->Tick();
        }
        ASSERT_EQ(m_world->Connections().size(), linked + 1);
        EXPECT_EQ(m_world->Connections().back(), next);
        link = m_world->Peer(linked);
        link->m_state = P::PEER_STATE_CONNECTED;
    }
}

TEST_F(CKyrP2PCoreTest, MorePeersAreAskedForOnlyWhenTheDatabaseRaisesItsFlag)
{
    m_params.m_p2pAllowIncoming = false;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
    // The last address is taken: the database notes the exhaustion, no request yet.
    m_core->Tick();
    m_world->Peer(0)->m_state = P::PEER_STATE_DISCONNECTED;
    m_core->Tick();
    // The exhaustion was noted in the first tick, so 59 seconds later the flag is still down and
    // only the opening announcement has been sent.
    Advance(59.0);
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 1u);

    // A minute after the exhaustion: GetMorePeers, and the address of that very call is connected to.
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.2", 7002));
    Advance(1.0);
    m_core->Tick();
    EXPECT_EQ(LastCall(), "GetMorePeers()");
    EXPECT_EQ(m_world->Connections().back(), "10.0.0.2:7002");

    // Never while an outgoing link stands.
    m_world->Peer(1)->m_state = P::PEER_STATE_CONNECTED;
    // Two minutes are well past the pause between requests, so only the standing link can be what
    // holds the request back.
    Advance(120.0);
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 2u);

    // A failed request is a network error; nothing is connected in that tick.
    m_world->Peer(1)->m_state = P::PEER_STATE_DISCONNECTED;
    m_node->m_p2pResult = false;
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.3", 7003));
    m_core->Tick();
    EXPECT_EQ(m_engine->GetError(), CKyrUpdClientEngine::NETWORK_ERROR);
    EXPECT_EQ(m_world->Connections().size(), 2u);
}

TEST_F(CKyrP2PCoreTest, AtMostThreeBlocksAreInFlightOnTheLinksTogether)
{
    struct SCase
    {
        const char* name;
        int sending;
        int candidates;
        int maxBlocks;
    };
    // The blocks handed out in one tick are three less those already in flight: one sending leaves
    // two for three candidates, and none sending leaves three for four. In each row there are more
    // candidates than free places, so it is the cap that limits the count.
    const SCase cases[] = {
        {"three sending", 3, 2, 0},
        {"one sending", 1, 3, 2},
        {"none sending", 0, 4, 3},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        for (int i = 0; i < c.sending; ++i)
            Accept()->m_sending = true;
        std::vector<CKyrSmartPtr<CFakePeer>> candidates;
        for (int i = 0; i < c.candidates; ++i)
            candidates.push_back(Accept());
        m_core->Tick();
        int blocks = 0;
        for (const auto& peer : m_world->Peers())
            blocks += peer->m_blocksSent;
        EXPECT_EQ(blocks, c.maxBlocks);
        for (const auto& peer : m_world->Peers()) {
            // A peer with a send in flight must not be asked for another block, even when places
            // are free.
            if (peer->m_sending) {
                EXPECT_EQ(peer->m_sendDataCalls.load(), 0);
            }
        }
    }
}

TEST_F(CKyrP2PCoreTest, TheBestRatedCandidateSendsAndEqualRatingsShareTheTurns)
{
    // Two peers keep a send in flight, so each tick hands out one block.
    struct SCase
    {
        const char* name;
        std::vector<int> ratings;
        // How many of 60 turns each candidate may get: at least, at most.
        std::vector<std::pair<int, int>> turns;
    };
    // Over 60 turns two equals would get 30 each and three would get 20 each. The bounds lie far
    // around these figures, so they demand that every equal gets a share but no fixed rotation. A
    // rating of -1 rules a candidate out, whereas 0 is still a valid rating.
    const SCase cases[] = {
        {"a best one", {500, 900, 100}, {{0, 0}, {60, 60}, {0, 0}}},
        {"equal best ratings", {700, 700, 200}, {{15, 45}, {15, 45}, {0, 0}}},
        {"not usable", {-1, 3}, {{0, 0}, {60, 60}}},
        {"all rated 0", {0, 0, 0}, {{5, 55}, {5, 55}, {5, 55}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        Accept()->m_sending = true;
        Accept()->m_sending = true;
        std::vector<CKyrSmartPtr<CFakePeer>> candidates;
        for (int rating : c.ratings) {
            candidates.push_back(Accept());
            candidates.back()->m_rating = rating;
        }
        for (int turn = 0; turn < 60; ++turn)
            m_core->Tick();
        int total = 0;
        for (size_t i = 0; i < candidates.size(); ++i) {
            const int sent = candidates[i]->m_blocksSent;
            total += sent;
            EXPECT_GE(sent, c.turns[i].first) << "candidate " << i;
            EXPECT_LE(sent, c.turns[i].second) << "candidate " << i;
        }
        // One free place per tick makes 60 blocks in 60 ticks, so no tick may pass without a block
        // or hand out two.
        EXPECT_EQ(total, 60);
    }
}

TEST_F(CKyrP2PCoreTest, ACandidateWithNothingToSendLetsTheNextOneSend)
{
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    Accept()->m_sending = true;
    Accept()->m_sending = true;
    CKyrSmartPtr<CFakePeer> idle = Accept();
    // The best rating makes this peer the first to be asked, but it has no block. The one free
    // place must pass to the peer rated 10 within the same tick instead of being lost.
    idle->m_rating = 5000;
    idle->m_hasBlock = false;
    CKyrSmartPtr<CFakePeer> other = Accept();
    other->m_rating = 10;
    m_core->Tick();
    EXPECT_EQ(idle->m_sendDataCalls.load(), 1);
    EXPECT_EQ(other->m_blocksSent.load(), 1);
}

TEST_F(CKyrP2PCoreTest, AWakeRunsATickWithoutWaitingForTheTimeOut)
{
    m_params.m_p2pAllowIncoming = false;
    // Only the engine is started here, because Run does the work of Begin itself.
    StartEngine();
    ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
    CKyrUpdClientP2PCore core;
    // A time-out that never comes within the test: only the wake can make a tick.
    core.SetTickTimeout(1e10);
    std::thread run([&] { core.Run(m_engine.Get(), m_stop.Get()); });
    // The first recorded call shows that the loop's opening is done. Connections being empty after
    // it shows that no tick has run, although an address is waiting.
    ASSERT_TRUE(WaitFor([&] { return m_node->m_p2pCalls.Calls().size() == 1; }));
    EXPECT_TRUE(m_world->Connections().empty());
    core.GetWakeEvent().Set();
    EXPECT_TRUE(WaitFor([&] { return m_world->Connections().size() == 1; }));
    m_stop->Set();
    // Joining first lets the checks below read the goodbye and the disconnected link after the
    // loop has finished.
    run.join();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Stop signal is detected"));
    EXPECT_EQ(LastCall(), "SetMyMode(0,0,,0,0)");
    EXPECT_EQ(m_world->Peer(0)->m_disconnects.load(), 1);
}

TEST_F(CKyrP2PCoreTest, APeerServerNobodyReachedFallsIntoClientMode)
{
    struct SCase
    {
        const char* name;
        int accessible; // stored before the run; -1 absent
        double timeLimit;
        int accessibleAfter;
    };
    // Giving up stores 0 where no value or a 0 was stored, but a stored 1 survives: one run
    // without visitors does not overturn an earlier success. A stored 0 also makes the core give
    // up after 180 seconds instead of 600.
    const SCase cases[] = {
        {"value absent", -1, 600.0, 0},
        {"value 1", 1, 600.0, 1},
        {"value 0", 0, 180.0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.accessible >= 0) {
            ASSERT_TRUE(KyrSetP2pStatMyHostIsAccessible(c.accessible != 0));
        }
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
        // The comparison is strict: at exactly the time limit the server is kept, and half a
        // second later it is closed.
        Advance(c.timeLimit);
        m_core->Tick();
        EXPECT_EQ(m_core->GetAcceptLimit(), 10) << "the limit itself is not yet past";
        Advance(0.5);
        m_core->Tick();
        EXPECT_EQ(m_core->GetAcceptLimit(), 0);
        EXPECT_EQ(LastCall(), "SetMyMode(1,0,,0,0)");
        EXPECT_EQ(m_world->m_server.m_closes.load(), 1);
        // The tick that falls back only closes the server and announces the change; the waiting
        // address is left for the tick after it.
        EXPECT_TRUE(m_world->Connections().empty());
        bool accessible = true;
        ASSERT_TRUE(KyrGetP2pStatMyHostIsAccessible(accessible));
        EXPECT_EQ(accessible ? 1 : 0, c.accessibleAfter);
        // Links from the next tick on.
        m_core->Tick();
        EXPECT_EQ(m_world->Connections(), std::vector<std::string>{"10.0.0.1:7001"});
    }
}

TEST_F(CKyrP2PCoreTest, APeerThatCameAndWentKeepsThePeerServer)
{
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    CKyrSmartPtr<CFakePeer> peer = Accept();
    m_core->Tick();
    peer->m_state = P::PEER_STATE_DISCONNECTED;
    // Beyond the 600 seconds that end an unvisited server. One accepted peer is enough to keep it,
    // even though the incoming count is back at 0, and the host is stored as accessible.
    Advance(700.0);
    m_core->Tick();
    EXPECT_EQ(m_core->GetAcceptLimit(), 10);
    EXPECT_EQ(m_core->GetIncomingCount(), 0);
    bool accessible = false;
    ASSERT_TRUE(KyrGetP2pStatMyHostIsAccessible(accessible));
    EXPECT_TRUE(accessible);
}

TEST_F(CKyrP2PCoreTest, StatisticsReportTheIncomingPeersAndAskForTheMissingOnesEveryTwoMinutes)
{
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    Accept();
    Accept();
    // The first tick starts the statistics clock only.
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 1u);
    Advance(59.0);
    m_core->Tick();
    EXPECT_EQ(Calls().size(), 1u);
    // The first column is added to the clock, so the rows fall at 60, 300, 360, 420, 480 and 540
    // seconds after the first tick. The request made at 360 is exactly 120 seconds old at 480 and
    // still counts as pending; at 540 it is 180 seconds old and is repeated.
    const std::pair<double, const char*> steps[] = {
        {1.0, "Statistics(2,0)"},   // wants the default 1
        {240.0, "Statistics(2,0)"}, // 2 held for 300 s: stored as stable, wants 2
        {60.0, "Statistics(2,1)"},  // stable 2 held: wants 3, asks for one
        {60.0, "Statistics(2,0)"},  // the request is a minute old
        {60.0, "Statistics(2,0)"},  // two minutes old: still pending
        {60.0, "Statistics(2,1)"},  // older: asked again
    };
    for (const auto& [seconds, call] : steps) {
        Advance(seconds);
        m_core->Tick();
        EXPECT_EQ(LastCall(), call);
    }
    int stable = 0;
    ASSERT_TRUE(KyrGetP2pStatNumStableIncoming(stable));
    EXPECT_EQ(stable, 2);
    // The opening announcement and one report for each of the six steps.
    EXPECT_EQ(Calls().size(), 7u);
    m_core->StoreStableAtEnd();
    EXPECT_EQ(m_engine->GetStat().m_p2pAcceptStableAtEnd.load(), 2);
}

TEST_F(CKyrP2PCoreTest, ClientModeSendsNoStatistics)
{
    m_params.m_p2pAllowIncoming = false;
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    // The ticks come 61 seconds apart, so each would be due for a report if this were a peer
    // server. With an empty address list other calls may go out, which is why the check looks for
    // the name and does not count calls.
    for (int i = 0; i < 5; ++i) {
        m_core->Tick();
        Advance(61.0);
    }
    for (const std::string& call : Calls())
        EXPECT_EQ(call.find("Statistics"), std::string::npos) << call;
}

TEST_F(CKyrP2PCoreTest, TheEndOfARunThatLostTheServerIsRemembered)
{
    struct SCase
    {
        const char* name;
        bool allowIncoming;
        int error; // -1: none
        const char* value;
        int expected; // -1: not written
    };
    // Only an error that means the server was lost leaves a trace: a file error or a clean end
    // writes nothing. A peer server stores its 3 incoming peers, and client mode stores 1 only if
    // it held a link at that moment.
    const SCase cases[] = {
        {"peer server, disconnected", true, CKyrUpdClientEngine::DISCONNECTED, "incoming", 3},
        {"peer server, timed out", true, CKyrUpdClientEngine::CONNECTION_TIMEOUT, "incoming", 3},
        {"peer server, file error", true, CKyrUpdClientEngine::FILE_ERROR, "incoming", -1},
        {"peer server, no error", true, -1, "incoming", -1},
        {"client mode with a link", false, CKyrUpdClientEngine::NETWORK_ERROR, "single", 1},
        {"client mode without a link", false, CKyrUpdClientEngine::DISCONNECTED, "single", -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_params.m_p2pAllowIncoming = c.allowIncoming;
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        if (c.allowIncoming) {
            for (int i = 0; i < 3; ++i)
                Accept();
        } else if (c.expected > 0) {
            ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
        }
        // The second tick counts the link the first one started.
        m_core->Tick();
        m_core->Tick();
        if (c.error >= 0)
            m_engine->SetErrorIsDetected(c.error);
        m_core->End(true);
        // The result of the read is ignored on purpose: when nothing was written, this -1 stays
        // and matches the table's mark for that.
        int value = -1;
        if (std::string(c.value) == "incoming")
            (void)KyrGetP2pStatNumIncomingWhenDisconnected(value);
        else
            (void)ReadStatValue("P2pStatDisconnectedWhenSingleOutgoing", value);
        EXPECT_EQ(value, c.expected);
        // End has to disconnect each link exactly once, whatever the error was.
        for (const auto& peer : m_world->Peers())
            EXPECT_EQ(peer->m_disconnects.load(), 1);
    }
}

TEST_F(CKyrP2PCoreTest, TheDebugSwitchSkipsAnAddressWhoseIpAlreadyHasALink)
{
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "normal");
        TearDown();
        SetUp();
        m_params.m_debugReuseHandledPeers = debug;
        ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
        // An incoming link from 10.0.0.1 that the peer server did not count stays in the list when
        // the core falls into client mode.
        CKyrSmartPtr<IKyrUpdClientP2PPeer> incoming = m_core->Accepted(nullptr);
        auto* fake = static_cast<CFakePeer*>(incoming.Get());
        // The state and the address are set by hand because this link does not come through the
        // fixture's Accept. StartConnection also records the address, which accounts for one of
        // the connections counted below.
        fake->m_state = P::PEER_STATE_ACCEPTED;
        (void)fake->StartConnection("10.0.0.1", 1);
        m_core->Tick();
        // Just past the 600 seconds. As the link was not counted as an accepted peer, the core
        // falls into client mode with it still in its list.
        Advance(601.0);
        m_core->Tick();
        ASSERT_EQ(m_core->GetAcceptLimit(), 0);
        ASSERT_TRUE(Db().AddNewPeer("10.0.0.1", 7001));
        m_core->Tick();
        // The incoming link's own address counts among the addresses given to links.
        EXPECT_EQ(m_world->Connections().size(), debug ? 1u : 2u);
        // Only the check marks the address here (a double link marks nothing).
        EXPECT_EQ(KyrTestEnv().Capture().Count("IP is added to handled list: 10.0.0.1"), debug ? 1 : 0);
    }
}

// With no stable count stored, the limit is one less than the number of peers held when the server
// was lost: 3 gives 2, just as 4 gives 3 in the table of presets.
TEST_F(CKyrP2PCoreTest, ThreeIncomingAtADisconnectionLetTheNextRunAcceptTwo)
{
    ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(3));
    ASSERT_EQ(Begin(), Core::BEGIN_RUNNING);
    EXPECT_EQ(m_core->GetAcceptLimit(), 2);
}

} // namespace
