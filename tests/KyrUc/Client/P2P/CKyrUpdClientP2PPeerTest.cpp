// Peer links over loopback: two real links trading a block, the rule breaks of a scripted remote,
// a large announcement, the ratings, the connect time-out, the admission and the P2P RPC receiver.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "KyrUc/Client/P2P/CKyrRpcUcP2pImpl.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrUc/Client/P2P/CKyrUpdClientPpcNetContainer.h"
#include "Utils/CKyrMtLockMonChecker.h"
#include "tests/Support/CKyrTestHostilePeer.h"
#include "tests/KyrUc/Client/P2P/KyrP2PLinkFixture.h"

using namespace KyrP2PTest;

namespace {

typedef IKyrUpdClientP2PPeer P;

// The block the remote asks for in the Data rows, and one the server also knows.
const int kRequested = 5;
const int kOther = 0;

int Checks(CLauncher& launcher)
{
    std::lock_guard<std::mutex> guard(launcher.m_storage->m_mutex);
    return launcher.m_storage->m_validityChecks;
}

// A client (127.0.0.2) linked to the server: the client's outgoing link and the server's incoming one.
struct SLinks
{
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out;
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in;
};

// Links the client to the server at port; the server announces what it holds, the client takes
// checked hashes of it and asks for one block; the server has checked that request.
void LinkAndRequest(CLauncher& server, CLauncher& client, int port, int checked, SLinks& links)
{
    links.out = client.Connect(port);
    links.in = server.IncomingFrom("127.0.0.2");
    ASSERT_TRUE(links.in);
    bool sending = false;
    links.in->CheckState(sending);
    ASSERT_TRUE(WaitFor([&] { return Checks(client) == checked; }));
    const int before = Checks(server);
    EXPECT_EQ(links.out->CheckState(sending), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED);
    ASSERT_TRUE(WaitFor([&] { return Checks(server) == before + 1; }));
}

} // namespace

TEST_F(CKyrP2PLinkTest, TwoLinksAnnounceRequestAndServeBlocks)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& first = Launcher("127.0.0.2", false);
    CLauncher& second = Launcher("127.0.0.3", false);
    // The server holds block 1 and misses 2 and 3; each client holds one of those and misses 1.
    server.AddBlock(1, true);
    server.AddBlock(2, false);
    server.AddBlock(3, false);
    first.AddBlock(2, true);
    first.AddBlock(1, false);
    second.AddBlock(3, true);
    second.AddBlock(1, false);

    CKyrSmartPtr<CKyrUpdClientP2PPeer> out1 = first.Connect(m_port);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out2 = second.Connect(m_port);
    ASSERT_EQ(out1->GetState(), P::PEER_STATE_CONNECTED);
    ASSERT_EQ(out2->GetState(), P::PEER_STATE_CONNECTED);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in1 = server.IncomingFrom("127.0.0.2");
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in2 = server.IncomingFrom("127.0.0.3");
    ASSERT_TRUE(in1 && in2);
    EXPECT_EQ(out1->GetIp(), "127.0.0.1");

    // Announce both ways, then request both ways, then serve.
    bool sending = false;
    for (CKyrSmartPtr<CKyrUpdClientP2PPeer> peer : {out1, out2, in1, in2})
        EXPECT_NE(peer->CheckState(sending), P::PEER_STATE_DISCONNECTED);
    ASSERT_TRUE(WaitFor([&] { return Checks(server) >= 2 && Checks(first) >= 1 && Checks(second) >= 1; }));
    for (CKyrSmartPtr<CKyrUpdClientP2PPeer> peer : {out1, out2, in1, in2})
        EXPECT_NE(peer->CheckState(sending), P::PEER_STATE_DISCONNECTED);
    // Each INeed is checked where it arrives (some may have gone out in the first pass already).
    ASSERT_TRUE(WaitFor([&] { return Checks(server) == 4 && Checks(first) == 2 && Checks(second) == 2; }));
    server.m_core->GetWakeEvent().Reset();
    bool sent = false;
    for (CKyrSmartPtr<CKyrUpdClientP2PPeer> peer : {out1, out2, in1}) {
        peer->SendData(sent);
        EXPECT_TRUE(sent);
    }
    // The server served one client; the other still waits for its block.
    ASSERT_TRUE(WaitFor([&] { return server.m_storage->m_blocksRecvFromPeers == 2 && first.m_storage->m_blocksRecvFromPeers == 1; }));
    {
        std::lock_guard<std::mutex> guard(server.m_storage->m_mutex);
        EXPECT_EQ(server.m_storage->m_blocks[Sha1(BlockData(2))].second, BlockData(2));
        EXPECT_EQ(server.m_storage->m_blocks[Sha1(BlockData(3))].second, BlockData(3));
    }
    CKyrMtWaiter wake;
    wake.Add(server.m_core->GetWakeEvent().GetHandle());
    EXPECT_EQ(wake.Wait(false, 0.0), 0) << "a stored block wakes the core";
    EXPECT_EQ(in1->GetNumBlocksReceived(), 1);
    EXPECT_EQ(in1->GetNumBlocksSent(), 1);
    EXPECT_EQ(in1->GetNumAnnounced(), 1);
    EXPECT_EQ(out1->GetNumBlocksSent(), 1);
    EXPECT_EQ(out1->GetNumBlocksReceived(), 1);
    EXPECT_EQ(out2->GetNumBlocksReceived(), 0);
    EXPECT_EQ(in2->GetRating(), 10000) << "received one block, sent none";
    EXPECT_EQ(out2->GetRating(), 999) << "sent one block, received none";
    EXPECT_FALSE(server.IsBlackListed("127.0.0.2") || server.IsBlackListed("127.0.0.3"));
    EXPECT_FALSE(first.IsBlackListed("127.0.0.1") || second.IsBlackListed("127.0.0.1"));

    // The second client's block comes on the next pass; a link then asks for nothing more.
    in2->SendData(sent);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(WaitFor([&] { return second.m_storage->m_blocksRecvFromPeers == 1; }));
    in2->SendData(sent);
    EXPECT_FALSE(sent);
}

namespace {

// What a row of the rule-break table works with: the scripted remote, its node for the server (its
// senders reach the server's link) and the server's link for it.
struct SRemote
{
    CLauncher& launcher;
    CKyrSmartPtr<CKyrUpdClientP2PNode> node;
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in;
};

std::vector<CKyrRpcArgs::CUsHash> Hashes(int first, int count)
{
    std::vector<CKyrRpcArgs::CUsHash> hashes;
    for (int i = first; i < first + count; ++i)
        hashes.push_back(HashArg(Sha1(BlockData(i))));
    return hashes;
}

} // namespace

TEST_F(CKyrP2PLinkTest, ARuleBreakerIsBlackListedAndOthersGoOn)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    server.AddBlock(kOther, true);
    // Blocks 1..10001 are missing here and known to the remote launchers.
    for (int i = 1; i <= 10001; ++i)
        server.AddBlock(i, false);
    CLauncher& honest = Launcher("127.0.0.3", false);
    honest.AddBlock(kOther, false);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> honestOut = honest.Connect(m_port);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> honestIn = server.IncomingFrom("127.0.0.3");
    ASSERT_TRUE(honestIn);

    // Makes the server ask the remote for block kRequested.
    auto request = [&](SRemote& r) {
        const int before = Checks(r.launcher);
        ASSERT_TRUE(r.node->SendIHave(Hashes(kRequested, 1)));
        // The server's passes announce its block and, once the IHave was taken, ask for the
        // remote's: two hashes checked there.
        ASSERT_TRUE(WaitFor([&] {
            bool sending = false;
            r.in->CheckState(sending);
            return Checks(r.launcher) >= before + 2;
        }));
    };
    auto data = [](std::function<void(std::vector<CKyrRpcArgs::CUsTransferUnit>&)> change) {
        return [change](SRemote& r) {
            std::vector<CKyrRpcArgs::CUsTransferUnit> units = Units(BlockData(kRequested));
            change(units);
            ASSERT_TRUE(r.node->SendData(units));
        };
    };
    struct SRow
    {
        const char* name;
        std::function<void(SRemote&)> before;
        std::function<void(SRemote&)> send;
        const char* line; // the server's log line; null: refused without one, or accepted
        bool blackListed;
    };
    const std::vector<SRow> rows = {
        {"IHave of 10000", nullptr, [](SRemote& r) { ASSERT_TRUE(r.node->SendIHave(Hashes(1, 10000))); }, nullptr, false},
        {"IHave of 10001", nullptr, [](SRemote& r) { ASSERT_TRUE(r.node->SendIHave(Hashes(1, 10001))); },
         "Array limit is exceeded: 10001 > 10000", true},
        {"INeed of 2", nullptr, [](SRemote& r) { ASSERT_TRUE(r.node->SendINeed(Hashes(kOther, 2))); },
         "Array limit is exceeded: 2 > 1", true},
        {"announced hash outside the build", nullptr,
         [](SRemote& r) { ASSERT_TRUE(r.node->SendIHave(Hashes(20000, 1))); }, "Invalid hash is received", true},
        {"requested hash outside the build", nullptr,
         [](SRemote& r) { ASSERT_TRUE(r.node->SendINeed(Hashes(20000, 1))); }, "Invalid hash is requested", true},
        {"Data unrequested", nullptr, data([](auto&) {}), "I did not request any data", true},
        {"Data for another hash", request,
         [](SRemote& r) { ASSERT_TRUE(r.node->SendData(Units(BlockData(kOther)))); }, "Unexpected unit is received", true},
        {"Data corrupted", request, data([](auto& units) { units[1].m_data[7] ^= 1; }), "Data are corrupted", true},
        {"units reordered", request, data([](auto& units) { std::swap(units[0], units[1]); }), "Data are corrupted", true},
        {"an empty unit", request, data([](auto& units) { units[1].m_data.clear(); }), "Empty unit is received", true},
        {"a 19-byte hash", request, data([](auto& units) { units[0].m_hash.resize(19); }),
         "Hash size is invalid. Size: 19", true},
        {"no units", request, data([](auto& units) { units.clear(); }), "Empty vector is received", true},
    };
    int octet = 10;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string ip = "127.0.0." + std::to_string(octet++);
        CLauncher& remote = Launcher(ip, false);
        remote.AddBlock(kRequested, true);
        remote.AddBlock(kOther, true);
        CKyrSmartPtr<CKyrUpdClientP2PPeer> out = remote.Connect(m_port);
        ASSERT_EQ(out->GetState(), P::PEER_STATE_CONNECTED);
        SRemote r{remote, out->GetNode(), server.IncomingFrom(ip)};
        ASSERT_TRUE(r.node && r.in);
        if (row.before)
            row.before(r);
        const int lines = row.line != nullptr ? KyrTestEnv().Capture().Count(row.line) : 0;
        const int checks = Checks(server);
        row.send(r);
        if (row.blackListed) {
            ASSERT_TRUE(WaitFor([&] { return server.IsBlackListed(ip); }));
            EXPECT_EQ(r.in->GetState(), P::PEER_STATE_DISCONNECTED);
            EXPECT_EQ(KyrTestEnv().Capture().Count(row.line), lines + 1);
        } else {
            // A valid announcement after it shows that it was taken.
            ASSERT_TRUE(r.node->SendIHave(Hashes(1, 1)));
            ASSERT_TRUE(WaitFor([&] { return Checks(server) >= checks + 10001; }));
            EXPECT_FALSE(server.IsBlackListed(ip));
            EXPECT_EQ(r.in->GetState(), P::PEER_STATE_ACCEPTED);
        }
        // Nobody else pays for it.
        EXPECT_EQ(honestIn->GetState(), P::PEER_STATE_ACCEPTED);
        EXPECT_FALSE(server.IsBlackListed("127.0.0.3"));
    }
    // The honest link still trades: it gets the block it asks for.
    bool sending = false;
    bool sent = false;
    honestIn->CheckState(sending);
    ASSERT_TRUE(WaitFor([&] { return Checks(honest) >= 1; }));
    honestOut->CheckState(sending);
    ASSERT_TRUE(WaitFor([&] {
        honestIn->SendData(sent);
        return honest.m_storage->m_blocksRecvFromPeers == 1;
    }));
}

TEST_F(CKyrP2PLinkTest, ALauncherHoldingManyBlocksAnnouncesThemAllInAcceptedLists)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    for (int i = 0; i < 25000; ++i) {
        server.AddBlock(i, true);
        client.AddBlock(i, false);
    }
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = client.Connect(m_port);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in = server.IncomingFrom("127.0.0.2");
    ASSERT_TRUE(in);
    bool sending = false;
    EXPECT_EQ(in->CheckState(sending), P::PEER_STATE_ACCEPTED);
    EXPECT_EQ(in->GetNumAnnounced(), 25000);
    ASSERT_TRUE(WaitFor([&] { return Checks(client) == 25000 || client.IsBlackListed("127.0.0.1"); }));
    EXPECT_FALSE(client.IsBlackListed("127.0.0.1"));
    EXPECT_EQ(out->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Array limit is exceeded"));
    // Nothing new: nothing more is announced.
    EXPECT_EQ(in->CheckState(sending), P::PEER_STATE_ACCEPTED);
    EXPECT_EQ(in->GetNumAnnounced(), 25000);
}

TEST_F(CKyrP2PLinkTest, AnUnreadableBlockStaysQueuedAndDataAfterTheLinkLeftIsRefusedQuietly)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    server.AddBlock(kRequested, true);
    client.AddBlock(kRequested, false);
    {
        std::lock_guard<std::mutex> guard(server.m_storage->m_mutex);
        server.m_storage->m_unreadable.insert(Sha1(BlockData(kRequested)));
    }
    SLinks links;
    ASSERT_NO_FATAL_FAILURE(LinkAndRequest(server, client, m_port, 1, links));
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = links.out;
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in = links.in;
    bool sent = true;
    in->SendData(sent);
    EXPECT_FALSE(sent);
    EXPECT_EQ(in->GetNumBlocksSent(), 0);
    {
        std::lock_guard<std::mutex> guard(server.m_storage->m_mutex);
        server.m_storage->m_unreadable.clear();
    }
    in->SendData(sent);
    EXPECT_TRUE(sent) << "the request stayed queued";
    ASSERT_TRUE(WaitFor([&] { return client.m_storage->m_blocksRecvFromPeers == 1; }));

    // The server's link goes away; a Data call that still reaches the client's link is refused
    // without a black-listing.
    in->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return out->GetState() == P::PEER_STATE_DISCONNECTED; }));
    EXPECT_FALSE(out->OnData(Units(BlockData(kRequested))));
    EXPECT_FALSE(client.IsBlackListed("127.0.0.1"));
}

TEST(CKyrUpdClientP2PPeerRating, RatesBySentAndReceived)
{
    struct SCase
    {
        int sent, received, rating;
        bool assertion;
    };
    const SCase cases[] = {
        {0, 0, 1000, false},      {0, 5, 10000, false},     {4, 2, 5500, false},  {1, 5, 10000, false},
        {300, 0, 970, false},     {10000, 0, 0, false},     {10001, 0, 0, true},  {1, 300000, 10000, false},
        {238609, 238609, 10000, false}, {300000, 1, 1000, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + "/" + std::to_string(c.received));
        const int lines = KyrTestEnv().ExpectKyrAssert("MAX_ON_IHAVE_NUM_ITEMS >= m_numBlocksSent");
        EXPECT_EQ(CKyrUpdClientP2PPeer::Rate(c.sent, c.received), c.rating);
        EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("MAX_ON_IHAVE_NUM_ITEMS >= m_numBlocksSent"),
                  lines + (c.assertion ? 1 : 0));
    }
}

TEST_F(CKyrP2PLinkTest, AConnectTimesOutAfterThirtySecondsWithOneLine)
{
    CLauncher& client = Launcher("127.0.0.2", false);
    // Nobody listens on the port.
    CKyrSmartPtr<IKyrUpdClientP2PPeer> made = client.m_engine->GetParts().CreateP2PPeer(*client.m_engine, *client.m_core);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> peer(static_cast<CKyrUpdClientP2PPeer*>(made.Get()));
    ASSERT_TRUE(peer->StartConnection("127.0.0.1", m_port));
    EXPECT_TRUE(client.m_engine->GetP2PDb().IsIpInBlackList("127.0.0.1") == false);
    AdvanceTime(30.0);
    EXPECT_EQ(peer->GetState(), P::PEER_STATE_CONNECTING);
    EXPECT_EQ(peer->GetRating(), -1);
    AdvanceTime(0.001);
    EXPECT_EQ(peer->GetState(), P::PEER_STATE_DISCONNECTED);
    bool sending = false;
    EXPECT_EQ(peer->CheckState(sending), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Connection has timed out. IP: 127.0.0.1"), 1);
    peer->Disconnect();

    // A link asked for its state after it was made and before it was started or accepted (a
    // server's link between its making and its admission) is connecting, whatever the clock read
    // before it was made; its time-out counts from its making.
    AdvanceTime(100.0);
    made = client.m_engine->GetParts().CreateP2PPeer(*client.m_engine, *client.m_core);
    peer = static_cast<CKyrUpdClientP2PPeer*>(made.Get());
    EXPECT_EQ(peer->GetState(), P::PEER_STATE_CONNECTING);
    AdvanceTime(30.001);
    EXPECT_EQ(peer->GetState(), P::PEER_STATE_DISCONNECTED);
}

// A peer server that closes the connection at once, before the start-up (here: at its bound of
// connections without a node from the client's address), ends the link at once: the link does not
// sit connecting until its time-out, whichever of the close and the start of the start-up came first.
TEST_F(CKyrP2PLinkTest, AConnectionThePeerServerClosesAtOnceEndsTheLinkAtOnce)
{
    Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    CKyrTestPeerClients silent;
    ASSERT_EQ(silent.Open("127.0.0.2", "127.0.0.1", m_port, CKyrUpdClientPpsNetContainer::MAX_UNADMITTED_PER_ADDRESS,
                          false),
              CKyrUpdClientPpsNetContainer::MAX_UNADMITTED_PER_ADDRESS);
    ASSERT_TRUE(WaitFor([&] {
        return KyrTestEnv().Capture().Count("Accepted <sock #") == CKyrUpdClientPpsNetContainer::MAX_UNADMITTED_PER_ADDRESS;
    }));
    // The clock stands still: only the close can end the link.
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = client.Connect(m_port);
    EXPECT_EQ(out->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Connection is closed at once: 2 connections from its address have no node"),
              1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Connection has timed out"), 0);
    out->Disconnect();
}

// A peer that announced a block and never sends it holds the link for the request's time-out of the
// clock, no longer: the link ends as slow, without a black-listing.
TEST_F(CKyrP2PLinkTest, ARequestedBlockThatDoesNotComeEndsTheLinkAsSlow)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    server.AddBlock(kRequested, true);
    client.AddBlock(kRequested, false);
    // The request reaches the server, which never answers it.
    SLinks links;
    ASSERT_NO_FATAL_FAILURE(LinkAndRequest(server, client, m_port, 1, links));
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = links.out;
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in = links.in;
    bool sending = false;
    AdvanceTime(CKyrUpdClientP2PPeer::REQUEST_TIMEOUT);
    EXPECT_EQ(out->CheckState(sending), P::PEER_STATE_CONNECTED);
    EXPECT_EQ(in->GetState(), P::PEER_STATE_ACCEPTED);
    AdvanceTime(0.001);
    EXPECT_EQ(out->CheckState(sending), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count(
                  "Requested block has not come within 60 s, the link to the slow peer is closed. IP: 127.0.0.1"),
              1);
    EXPECT_FALSE(client.IsBlackListed("127.0.0.1"));
    // The other side had no request pending: its link, asked for a block and nothing since, ends as
    // idle once its idle time-out is over, not as slow.
    EXPECT_EQ(in->GetState(), P::PEER_STATE_ACCEPTED);
    AdvanceTime(CKyrUpdClientP2PPeer::IDLE_TIMEOUT - CKyrUpdClientP2PPeer::REQUEST_TIMEOUT);
    EXPECT_EQ(in->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Requested block has not come"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("the idle link is closed. IP: 127.0.0.2"), 1);
}

// A link earns its slot by blocks: within each idle time-out its remote must ask for a block this
// launcher holds and it has not asked for before on the link (or give one this launcher lacked, as
// the trading tests show). Keep-alives, offers of any block, requests for what the server lacks and
// the same request again earn nothing; the idle time-out is long enough for an honest peer that has
// nothing to ask yet. (The server's link to the remote is watched; the server's own passes, which
// would announce and ask, do not run.)
TEST_F(CKyrP2PLinkTest, ALinkLivesOnlyWhileItsRemoteTakesOrGivesNewBlocks)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    const int lacked = kRequested;
    // Each acts once per step of 50 s of the clock; a held block for each step.
    constexpr double kStep = 50.0;
    constexpr int kSteps = 8;
    const int quietSteps = static_cast<int>(CKyrUpdClientP2PPeer::IDLE_TIMEOUT / kStep);
    ASSERT_LT(quietSteps, kSteps);
    const int held = 100;
    for (int i = 0; i < kSteps; ++i)
        server.AddBlock(held + i, true);
    server.AddBlock(lacked, false);
    auto keepAlive = [](CKyrUpdClientP2PNode& node, int) {
        CKyrSmartPtr<CKyrSocketContext> transport = node.GetTransport();
        ASSERT_TRUE(transport && KyrSendKeepAlive(*transport));
    };
    struct SRow
    {
        const char* name;
        std::function<void(CKyrUpdClientP2PNode&, int step)> act;
        // The server's storage checks the hash of each call (else its transport counts the frame).
        bool checked;
        bool lives;
    };
    const std::vector<SRow> rows = {
        {"nothing", nullptr, false, false},
        {"keep-alives", keepAlive, false, false},
        {"offers of a block the server holds",
         [&](CKyrUpdClientP2PNode& node, int) { ASSERT_TRUE(node.SendIHave(Hashes(held, 1))); }, true, false},
        {"offers of a block the server lacks",
         [&](CKyrUpdClientP2PNode& node, int) { ASSERT_TRUE(node.SendIHave(Hashes(lacked, 1))); }, true, false},
        {"requests for a block the server lacks",
         [&](CKyrUpdClientP2PNode& node, int) { ASSERT_TRUE(node.SendINeed(Hashes(lacked, 1))); }, true, false},
        {"the same request for a block the server holds",
         [&](CKyrUpdClientP2PNode& node, int) { ASSERT_TRUE(node.SendINeed(Hashes(held, 1))); }, true, false},
        {"a request for another block the server holds",
         [&](CKyrUpdClientP2PNode& node, int step) { ASSERT_TRUE(node.SendINeed(Hashes(held + step - 1, 1))); }, true,
         true},
    };
    int octet = 10;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string ip = "127.0.0." + std::to_string(octet++);
        CLauncher& remote = Launcher(ip, false);
        CKyrSmartPtr<CKyrUpdClientP2PPeer> out = remote.Connect(m_port);
        ASSERT_EQ(out->GetState(), P::PEER_STATE_CONNECTED);
        CKyrSmartPtr<CKyrUpdClientP2PNode> node = out->GetNode();
        CKyrSmartPtr<CKyrUpdClientP2PPeer> in = server.IncomingFrom(ip);
        ASSERT_TRUE(node && in);
        const std::string idleLine = "the idle link is closed. IP: " + ip;
        bool ended = false;
        for (int step = 1; step <= kSteps && !ended; ++step) {
            if (row.act) {
                // Processed by the server's worker before the clock moves.
                const int checks = Checks(server);
                CKyrSmartPtr<CKyrUpdClientP2PNode> serverNode = in->GetNode();
                CKyrSmartPtr<CKyrSocketContext> serverSide = serverNode ? serverNode->GetTransport() : nullptr;
                ASSERT_TRUE(serverSide);
                const int64_t frames = serverSide->GetCounters().packetsReceived;
                ASSERT_NO_FATAL_FAILURE(row.act(*node, step));
                if (row.checked)
                    ASSERT_TRUE(WaitFor([&] { return Checks(server) > checks; }));
                else
                    ASSERT_TRUE(WaitFor([&] { return serverSide->GetCounters().packetsReceived > frames; }));
            }
            AdvanceTime(kStep);
            ended = in->GetState() == P::PEER_STATE_DISCONNECTED;
            // The first act came as the link began: the idle time counts from there.
            EXPECT_EQ(ended, !row.lives && step > quietSteps) << "step " << step;
        }
        EXPECT_EQ(KyrTestEnv().Capture().Count(idleLine), row.lives ? 0 : 1);
        EXPECT_EQ(server.m_engine->GetP2PDb().IsIpIdle(ip), !row.lives);
        EXPECT_FALSE(server.IsBlackListed(ip));
        out->Disconnect();
    }
}

// A block whose Data call would not pass a peer frame is never announced, and a request for it (only
// a rule breaker knows its hash from elsewhere) is not served: nothing counts as sent.
TEST_F(CKyrP2PLinkTest, ABlockAbovePeerFramesIsNeitherOfferedNorCountedAsSent)
{
    m_launchers.push_back(std::make_unique<CLauncher>("127.0.0.1", m_port));
    CLauncher& server = *m_launchers.back();
    server.m_params.m_p2pServerCfg.m_iNetPacketMaxSizeWithNode = 2048;
    server.Begin();
    CLauncher& client = Launcher("127.0.0.2", false);
    const int big = 1;
    const int small = 2;
    server.AddBlock(big, true, 3000);
    server.AddBlock(small, true, 1000);
    client.AddBlock(big, false, 3000);
    client.AddBlock(small, false, 1000);
    // Only the small block is announced (checked where it arrives), though both held blocks were
    // passed; the client asks for it.
    SLinks links;
    ASSERT_NO_FATAL_FAILURE(LinkAndRequest(server, client, m_port, 1, links));
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = links.out;
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in = links.in;
    EXPECT_EQ(in->GetNumAnnounced(), 2);

    // The big one asked for instead (the request replaces the other): not sent, not counted.
    ASSERT_TRUE(out->GetNode()->SendINeed(std::vector<CKyrRpcArgs::CUsHash>{HashArg(Sha1(BlockData(big, 3000)))}));
    ASSERT_TRUE(WaitFor([&] { return Checks(server) == 2; }));
    bool sent = true;
    in->SendData(sent);
    EXPECT_FALSE(sent);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Requested block does not fit one peer frame and is not sent, size: 3000"), 1);
    EXPECT_EQ(in->GetNumBlocksSent(), 0);
    EXPECT_EQ(server.m_storage->GetBlocksSentToPeers(), 0);

    // The small one asked for again travels and counts.
    ASSERT_TRUE(out->GetNode()->SendINeed(std::vector<CKyrRpcArgs::CUsHash>{HashArg(Sha1(BlockData(small, 1000)))}));
    ASSERT_TRUE(WaitFor([&] { return Checks(server) == 3; }));
    in->SendData(sent);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(WaitFor([&] { return client.m_storage->m_blocksRecvFromPeers == 1; }));
    EXPECT_EQ(in->GetNumBlocksSent(), 1);
    EXPECT_EQ(server.m_storage->GetBlocksSentToPeers(), 1);
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Huge packet"));
}

// A network thread may still hand a link a call after the core's run has ended (a worker that its
// container's stop did not wait for): the link checks it with what it holds, never the core.
TEST_F(CKyrP2PLinkTest, ALinkThatOutlivesItsCoreNeedsNothingOfIt)
{
    CLauncher& client = Launcher("127.0.0.2", false);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> link(new CKyrUpdClientP2PPeer(client.m_engine.Get(), client.m_core.get()));
    client.m_core->End(false);
    client.m_core.reset();
    std::vector<CKyrRpcArgs::CUsTransferUnit> units = Units(BlockData(kRequested));
    EXPECT_FALSE(link->OnData(units)) << "no link is usable any more";
    units[0].m_data[0] ^= 1;
    EXPECT_FALSE(link->OnData(units));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Data are corrupted"), 1);
}

TEST_F(CKyrP2PLinkTest, TheAdmissionTakesOnlyPeerClientsBelowTheLimitAndNotBlackListed)
{
    // Two incoming peers when the last run lost its connection: a limit of 1.
    ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(2));
    CLauncher& server = Launcher("127.0.0.1", true);
    ASSERT_EQ(server.m_core->GetAcceptLimit(), 1);
    // A client that asks for a peer server's node type.
    {
        m_launchers.push_back(std::make_unique<CLauncher>("127.0.0.2", 0));
        CLauncher& wrong = *m_launchers.back();
        wrong.m_params.m_p2pClientCfg.m_iMyNodeType = KYR_NODE_TYPE_PPS;
        wrong.Begin();
        CKyrSmartPtr<CKyrUpdClientP2PPeer> peer(new CKyrUpdClientP2PPeer(wrong.m_engine.Get(), wrong.m_core.get()));
        ASSERT_TRUE(peer->StartConnection("127.0.0.1", m_port));
        ASSERT_TRUE(WaitFor([] {
            return KyrTestEnv().Capture().Contains("Client is rejected because its node type is invalid. nodeType: 29");
        }));
        EXPECT_TRUE(server.Incoming().empty());
        peer->Disconnect();
    }
    // A black-listed IP, while the count is below the limit.
    server.m_engine->GetP2PDb().AddBlackListIp("127.0.0.4");
    CLauncher& banned = Launcher("127.0.0.4", false);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> bannedOut = banned.Connect(m_port);
    EXPECT_NE(bannedOut->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Client is rejected because its ip is in black list. ip: 127.0.0.4"));
    EXPECT_TRUE(server.Incoming().empty());
    // The limit counts every link from its admission on: a second client that comes before any tick
    // is refused, and once the first link has gone there is room again.
    CLauncher& first = Launcher("127.0.0.5", false);
    CLauncher& second = Launcher("127.0.0.6", false);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> firstOut = first.Connect(m_port);
    ASSERT_EQ(firstOut->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_NE(second.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Client is rejected because limit of accepted peers is reached"), 1);
    EXPECT_EQ(server.IncomingWhen(1u), 1u);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> firstIn = server.IncomingFrom("127.0.0.5");
    ASSERT_TRUE(firstIn);
    firstOut->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return firstIn->GetState() == P::PEER_STATE_DISCONNECTED; }));
    EXPECT_EQ(second.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_EQ(server.IncomingWhen(1u), 1u);
}

// The remote of out announces what it holds (count blocks, each checked where it arrives).
void Announce(CLauncher& server, CKyrSmartPtr<CKyrUpdClientP2PPeer>& out, int count)
{
    bool sending = false;
    const int checks = Checks(server);
    ASSERT_NE(out->CheckState(sending), P::PEER_STATE_DISCONNECTED);
    ASSERT_TRUE(WaitFor([&] { return Checks(server) == checks + count; }));
}

// The server asks the remote of its link in for a block it lacked and the remote announced, which
// comes; the server's count of blocks from peers reaches received.
void GiveBlock(CLauncher& server, CKyrSmartPtr<CKyrUpdClientP2PPeer>& out, CKyrSmartPtr<CKyrUpdClientP2PPeer>& in,
               int received)
{
    bool sending = false;
    ASSERT_EQ(in->CheckState(sending), P::PEER_STATE_ACCEPTED);
    ASSERT_TRUE(WaitFor([&] {
        bool sent = false;
        out->SendData(sent);
        return sent;
    }));
    ASSERT_TRUE(WaitFor([&] { return server.m_storage->m_blocksRecvFromPeers == received; }));
}

// At the accept limit a new address takes the slot of a link that has had its turn and gives this
// launcher nothing; a link that gave a block it lacked keeps its slot until that block is older than
// the window. An address whose link lost its slot is refused for the idle pause, no longer, and is
// then taken as any other. (Every admitted link's server side is awaited before the clock moves: the
// turn counts from the admission, which ends a moment after the client sees its link connected.)
TEST_F(CKyrP2PLinkTest, AtTheLimitANewAddressTakesTheSlotOfALinkThatGaveNothingPastItsTurn)
{
    // Three incoming peers when the last run lost its connection: a limit of 2.
    ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(3));
    CLauncher& server = Launcher("127.0.0.1", true);
    ASSERT_EQ(server.m_core->GetAcceptLimit(), 2);
    const double turn = CKyrUpdClientP2PCore::EVICTION_GRACE;
    const std::string evicted = "a new peer takes its slot, the link is closed. IP: ";
    const std::string full = "Client is rejected because limit of accepted peers is reached";
    const std::string paused = "Client is rejected because its last link ended giving nothing less than 60 s ago. ip: ";
    server.AddBlock(kRequested, false);
    CLauncher& a = Launcher("127.0.0.20", false);
    a.AddBlock(kRequested, true);
    CLauncher& b = Launcher("127.0.0.21", false);
    // A client's link, taken or refused; a taken one's server side is returned.
    auto link = [&](CLauncher& client, bool taken) {
        CKyrSmartPtr<CKyrUpdClientP2PPeer> out = client.Connect(m_port);
        EXPECT_EQ(out->GetState() == P::PEER_STATE_CONNECTED, taken) << client.m_ip;
        return taken ? server.IncomingFrom(client.m_ip) : CKyrSmartPtr<CKyrUpdClientP2PPeer>();
    };
    CKyrSmartPtr<CKyrUpdClientP2PPeer> aOut = a.Connect(m_port);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> aIn = server.IncomingFrom("127.0.0.20");
    CKyrSmartPtr<CKyrUpdClientP2PPeer> bIn = link(b, true);
    ASSERT_TRUE(aIn && bIn);

    // Within their turn both keep their slots.
    AdvanceTime(turn / 2);
    ASSERT_NO_FATAL_FAILURE(Announce(server, aOut, 1));
    ASSERT_NO_FATAL_FAILURE(GiveBlock(server, aOut, aIn, 1));
    (void)link(Launcher("127.0.0.22", false), false);
    EXPECT_EQ(KyrTestEnv().Capture().Count(full), 1);

    // Past it, the link that gave keeps its slot and the one that gave nothing loses it.
    AdvanceTime(turn / 2);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> dIn = link(Launcher("127.0.0.23", false), true);
    ASSERT_TRUE(dIn);
    EXPECT_EQ(bIn->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(aIn->GetState(), P::PEER_STATE_ACCEPTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count(evicted + "127.0.0.21"), 1);
    // Its address comes back at once, and just before the pause is over: refused.
    (void)link(b, false);
    AdvanceTime(CKyrUpdClientP2PDb::IDLE_PAUSE - 1.0);
    (void)link(b, false);
    EXPECT_EQ(KyrTestEnv().Capture().Count(paused + "127.0.0.21"), 2);

    // Once the pause is over it is taken as any other address: the slot of the link whose turn is
    // over goes to it, not that of the link whose block is within the window.
    AdvanceTime(1.0);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> bAgain = link(b, true);
    ASSERT_TRUE(bAgain);
    EXPECT_EQ(dIn->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(aIn->GetState(), P::PEER_STATE_ACCEPTED);
    (void)link(Launcher("127.0.0.24", false), false);

    // Once its block is older than the window, the giver has given nothing the longest and goes first.
    AdvanceTime(CKyrUpdClientP2PCore::GAIN_WINDOW - CKyrUpdClientP2PDb::IDLE_PAUSE);
    ASSERT_TRUE(link(Launcher("127.0.0.25", false), true));
    EXPECT_EQ(aIn->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(bAgain->GetState(), P::PEER_STATE_ACCEPTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count(evicted + "127.0.0.20"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count(evicted), 3);
    EXPECT_EQ(KyrTestEnv().Capture().Count(full), 2);
}

// At the accept limit, with a new address arriving every step of 50 s for 40 steps: whatever the
// links that hold the slots do to keep them (ask for a new held block each step, offer a block this
// launcher lacks and never send it, or nothing, as an honest peer that has nothing to ask), a
// newcomer is taken at least every third step, each holder loses its slot and is not taken again within the
// idle pause of its link's end, and is taken again within a bounded number of steps (every address
// gets its turn), while a link that gives this launcher a block each step keeps its own throughout.
// The holders try again each step that they have no link, before the step's newcomer.
TEST_F(CKyrP2PLinkTest, AtTheLimitTheSlotsOfLinksThatGiveNothingRotateAndNewcomersGetTheirTurn)
{
    enum EHolder { TAKER, OFFERER, QUIET };
    struct SRow
    {
        const char* name;
        EHolder holder;
        bool giver;
    };
    const SRow rows[] = {
        {"two takers", TAKER, false},
        {"two takers and a giver", TAKER, true},
        {"two that offer a lacked block and never send it", OFFERER, false},
        {"two honest peers with nothing to ask", QUIET, false},
    };
    constexpr int kSteps = 40;
    constexpr double kStep = 50.0;
    constexpr int kHeld = 100;
    constexpr int kLacked = 1000;
    const int pauseSteps = static_cast<int>(CKyrUpdClientP2PDb::IDLE_PAUSE / kStep) + 1;
    int octet = 2;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // Limit 2 for the holders, and one more for the giver.
        ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(row.giver ? 4 : 3));
        CLauncher& server = Launcher("127.0.0.1", true);
        ASSERT_EQ(server.m_core->GetAcceptLimit(), row.giver ? 3 : 2);
        for (int i = 0; i < kSteps; ++i)
            server.AddBlock(kHeld + i, true);
        server.AddBlock(kLacked, false);

        struct SHolder
        {
            CLauncher* launcher;
            CKyrSmartPtr<CKyrUpdClientP2PPeer> out, in;
            // The steps at which its links were taken, and at which they ended.
            std::vector<int> admissions, ends;
        };
        std::vector<SHolder> holders;
        // The server's held blocks are known to every peer that it announces them to (else the peer
        // would take the announcement for a broken rule); those peers hold them already.
        auto holdServersBlocks = [&](CLauncher& launcher) {
            for (int i = 0; i < kSteps; ++i)
                launcher.AddBlock(kHeld + i, true);
        };
        for (int i = 0; i < 2; ++i) {
            CLauncher& launcher = Launcher("127.0.0." + std::to_string(octet++), false);
            if (row.holder == OFFERER) {
                holdServersBlocks(launcher);
                launcher.AddBlock(kLacked, true);
            }
            holders.push_back({&launcher, nullptr, nullptr, {}, {}});
        }
        // A holder's new link, with the server's side of it; the offerer's offer is asked for at once.
        auto linkHolder = [&](SHolder& holder, int step) {
            CKyrSmartPtr<CKyrUpdClientP2PPeer> out = holder.launcher->Connect(m_port);
            if (out->GetState() != P::PEER_STATE_CONNECTED)
                return;
            holder.out = out;
            holder.in = server.IncomingFrom(holder.launcher->m_ip);
            ASSERT_TRUE(holder.in);
            holder.admissions.push_back(step);
            if (row.holder == OFFERER) {
                ASSERT_NO_FATAL_FAILURE(Announce(server, holder.out, kSteps + 1));
                bool sending = false;
                const int checks = Checks(*holder.launcher);
                ASSERT_EQ(holder.in->CheckState(sending), P::PEER_STATE_ACCEPTED);
                // The server's announcement and its request have reached the offerer, which never
                // answers the request.
                ASSERT_TRUE(WaitFor([&] { return Checks(*holder.launcher) == checks + kSteps + 1; }));
            }
        };
        for (SHolder& holder : holders)
            ASSERT_NO_FATAL_FAILURE(linkHolder(holder, 0));
        ASSERT_EQ(holders[0].admissions.size() + holders[1].admissions.size(), 2u);
        CLauncher* giver = nullptr;
        CKyrSmartPtr<CKyrUpdClientP2PPeer> giverOut, giverIn;
        if (row.giver) {
            giver = &Launcher("127.0.0." + std::to_string(octet++), false);
            holdServersBlocks(*giver);
            for (int i = 0; i < kSteps; ++i) {
                server.AddBlock(kLacked + 1 + i, false);
                giver->AddBlock(kLacked + 1 + i, true);
            }
            giverOut = giver->Connect(m_port);
            giverIn = server.IncomingFrom(giver->m_ip);
            ASSERT_TRUE(giverIn);
            ASSERT_NO_FATAL_FAILURE(Announce(server, giverOut, 2 * kSteps));
        }

        std::vector<int> newcomers;
        for (int step = 1; step <= kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // The takers' standing links ask for a held block they have not asked for.
            if (row.holder == TAKER) {
                for (SHolder& holder : holders) {
                    if (!holder.in || holder.in->GetState() != P::PEER_STATE_ACCEPTED)
                        continue;
                    const int checks = Checks(server);
                    ASSERT_TRUE(holder.out->GetNode()->SendINeed(Hashes(kHeld + step - 1, 1)));
                    ASSERT_TRUE(WaitFor([&] { return Checks(server) > checks; }));
                }
            }
            if (giver != nullptr) {
                ASSERT_NO_FATAL_FAILURE(GiveBlock(server, giverOut, giverIn, step));
            }

            // Everything within a step happens at one reading of the clock, so a link's end is
            // noted at the step it happened in: by its own state once the clock has moved, or by an
            // admission that took its slot.
            AdvanceTime(kStep);
            auto noteEnds = [&] {
                for (SHolder& holder : holders) {
                    if (holder.in && holder.in->GetState() == P::PEER_STATE_DISCONNECTED) {
                        holder.ends.push_back(step);
                        holder.in = nullptr;
                        holder.out->Disconnect();
                    }
                }
            };
            noteEnds();
            for (SHolder& holder : holders) {
                if (!holder.in) {
                    ASSERT_NO_FATAL_FAILURE(linkHolder(holder, step));
                    noteEnds();
                }
            }
            CLauncher& newcomer = Launcher("127.0.0." + std::to_string(octet++), false);
            if (newcomer.Connect(m_port)->GetState() == P::PEER_STATE_CONNECTED) {
                newcomers.push_back(step);
                ASSERT_TRUE(server.IncomingFrom(newcomer.m_ip));
            }
            noteEnds();
            if (giver != nullptr) {
                EXPECT_EQ(giverIn->GetState(), P::PEER_STATE_ACCEPTED);
            }
        }

        // Newcomers are taken from the second step on, at least every third step.
        ASSERT_FALSE(newcomers.empty());
        EXPECT_LE(newcomers.front(), 2);
        for (size_t i = 1; i < newcomers.size(); ++i)
            EXPECT_LE(newcomers[i] - newcomers[i - 1], 3) << "after step " << newcomers[i - 1];
        EXPECT_GE(newcomers.back(), kSteps - 2);
        for (const SHolder& holder : holders) {
            SCOPED_TRACE(holder.launcher->m_ip);
            // Each holder's slot rotates: it ends again and again, and each time the address is taken
            // again only after its pause, but within a bounded number of steps.
            EXPECT_GE(holder.ends.size(), 4u);
            EXPECT_GE(holder.admissions.size(), holder.ends.size());
            for (size_t i = 0; i < holder.ends.size() && i + 1 < holder.admissions.size(); ++i) {
                const int wait = holder.admissions[i + 1] - holder.ends[i];
                EXPECT_GE(wait, pauseSteps) << "ended at step " << holder.ends[i];
                EXPECT_LE(wait, pauseSteps + 2) << "ended at step " << holder.ends[i];
            }
            EXPECT_FALSE(server.IsBlackListed(holder.launcher->m_ip));
        }
        if (giver != nullptr) {
            EXPECT_EQ(giverIn->GetNumBlocksReceived(), kSteps);
            EXPECT_EQ(KyrTestEnv().Capture().Count("a new peer takes its slot, the link is closed. IP: " + giver->m_ip), 0);
        }
        if (row.holder == OFFERER) {
            EXPECT_GE(KyrTestEnv().Capture().Count("Requested block has not come within 60 s"), 4);
        }
    }
}

// A peer server that ended a client's link is not lost to the client for the run: the client tries
// it again a pause after each end (behind any new peer), and takes the server's only slot back once
// the link that took it has had its turn and given nothing (the slot rotates between the two).
TEST_F(CKyrP2PLinkTest, AClientTriesItsPeerServerAgainUntilItIsTaken)
{
    // Two incoming peers when the last run lost its connection: a limit of 1.
    ASSERT_TRUE(KyrSetP2pStatNumIncomingWhenDisconnected(2));
    CLauncher& server = Launcher("127.0.0.1", true);
    ASSERT_EQ(server.m_core->GetAcceptLimit(), 1);
    CLauncher& client = Launcher("127.0.0.2", false);
    client.m_engine->GetP2PDb().AddNewPeer("127.0.0.1", m_port);
    // The client's links to the server, in the order its ticks made them.
    auto links = [&] { return client.m_parts->Peers(); };
    client.m_core->Tick();
    ASSERT_EQ(links().size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return links()[0]->GetState() == P::PEER_STATE_CONNECTED; }));
    ASSERT_TRUE(server.IncomingFrom("127.0.0.2"));

    // A new address takes the slot of the client's link past its turn; the server's tick closes it.
    AdvanceTime(CKyrUpdClientP2PCore::EVICTION_GRACE);
    CLauncher& other = Launcher("127.0.0.3", false);
    ASSERT_EQ(other.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> otherIn = server.IncomingFrom("127.0.0.3");
    ASSERT_TRUE(otherIn);
    server.m_core->Tick();
    ASSERT_TRUE(WaitFor([&] { return links()[0]->GetState() == P::PEER_STATE_DISCONNECTED; }));
    client.m_core->Tick();
    EXPECT_EQ(links().size(), 1u);

    // A pause later the client tries again; the other has had its turn and given nothing meanwhile,
    // so the client takes the slot back (the server's idle pause of the client's address is over).
    AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE - 1.0);
    client.m_core->Tick();
    EXPECT_EQ(links().size(), 1u) << "not before the pause";
    AdvanceTime(1.0);
    client.m_core->Tick();
    ASSERT_EQ(links().size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return links()[1]->GetState() == P::PEER_STATE_CONNECTED; }));
    EXPECT_TRUE(server.IncomingFrom("127.0.0.2"));
    EXPECT_EQ(otherIn->GetState(), P::PEER_STATE_DISCONNECTED);
    EXPECT_EQ(KyrTestEnv().Capture().Count("a new peer takes its slot, the link is closed. IP: 127.0.0.3"), 1);

    // The same again the other way: the slot rotates between the two, and each end is tried again.
    AdvanceTime(CKyrUpdClientP2PCore::EVICTION_GRACE);
    ASSERT_EQ(other.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    ASSERT_TRUE(server.IncomingFrom("127.0.0.3"));
    server.m_core->Tick();
    ASSERT_TRUE(WaitFor([&] { return links()[1]->GetState() == P::PEER_STATE_DISCONNECTED; }));
    client.m_core->Tick();
    AdvanceTime(CKyrUpdClientP2PDb::RETRY_PAUSE);
    client.m_core->Tick();
    ASSERT_EQ(links().size(), 3u);
    EXPECT_TRUE(WaitFor([&] { return links()[2]->GetState() == P::PEER_STATE_CONNECTED; }));
    EXPECT_EQ(KyrTestEnv().Capture().Count("a new peer takes its slot, the link is closed. IP: 127.0.0.2"), 2);
    EXPECT_FALSE(client.IsBlackListed("127.0.0.1"));
}

// One address holds at most two of the ten links, however many it opens before a tick.
TEST_F(CKyrP2PLinkTest, OneAddressHoldsAtMostTwoIncomingLinks)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    ASSERT_EQ(server.m_core->GetAcceptLimit(), 10);
    CLauncher& crowd = Launcher("127.0.0.2", false);
    int connected = 0;
    for (int i = 0; i < 4; ++i)
        connected += crowd.Connect(m_port)->GetState() == P::PEER_STATE_CONNECTED ? 1 : 0;
    EXPECT_EQ(connected, CKyrUpdClientP2PCore::MAX_LINKS_PER_ADDRESS);
    EXPECT_EQ(KyrTestEnv().Capture().Count(
                  "Client is rejected because its ip has reached the limit of links. ip: 127.0.0.2, limit: 2"),
              2);
    // Another address is still welcome.
    CLauncher& other = Launcher("127.0.0.3", false);
    EXPECT_EQ(other.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    EXPECT_EQ(server.IncomingWhen(3u), 3u);
}

TEST_F(CKyrP2PLinkTest, ASocketThatAlreadyHasANodeGetsNoSecondOne)
{
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> out = client.Connect(m_port);
    CKyrSmartPtr<CKyrUpdClientP2PPeer> in = server.IncomingFrom("127.0.0.2");
    ASSERT_TRUE(in);
    CKyrSmartPtr<CKyrUpdClientP2PNode> node = in->GetNode();
    CKyrSmartPtr<CKyrSocketContext> socket = node->GetTransport();
    ASSERT_TRUE(socket);

    // The admission, asked for that socket (as a relay's request for a child would reach it).
    CKyrSmartPtr<CKyrRouterNodes> nodes = node->GetRouterNodes();
    auto* admission = dynamic_cast<CKyrUpdClientPpsRouterNodes*>(nodes.Get());
    ASSERT_TRUE(admission);
    SKyrRouterPacketBody request;
    request.m_int1 = KYR_NODE_TYPE_PPC;
    CKyrSmartPtr<CKyrRouterNode> parent = node->GetParent();
    ASSERT_TRUE(parent);
    EXPECT_FALSE(admission->OnRequestedDns(socket.Get(), request, parent.Get()));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Dns request is rejected because the socket already has a node"));
    EXPECT_EQ(server.Incoming().size(), 1u);
    EXPECT_EQ(in->GetState(), P::PEER_STATE_ACCEPTED);

    // Over the wire a peer client may not ask at all: the server drops the connection, and no
    // second link is made.
    ASSERT_TRUE(KyrSendRequestDns(*out->GetNode()->GetTransport(), KYR_NODE_TYPE_PPC, 0));
    ASSERT_TRUE(WaitFor([&] { return in->GetState() == P::PEER_STATE_DISCONNECTED; }));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unexpected packet is received from client, pack: [Init"));
    EXPECT_EQ(server.m_parts->Peers().size(), 1u);
    EXPECT_FALSE(server.IsBlackListed("127.0.0.2"));
}

// A peer server may wait for its next client for longer than the lock monitor lets a lock be held;
// the monitor (which the peer server's node check runs) must not take that wait for a hang.
TEST_F(CKyrP2PLinkTest, ThePeerServersPortTakesConnectionsWhenItIsAnnounced)
{
    // A peer the update server tells of the port at once connects at once: at the announcement the
    // port must take the connection, however late the acceptor's thread began.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        const int port = KyrTestFreePort();
        auto server = std::make_unique<CLauncher>("127.0.0.1", port);
        int connectError = -1;
        server->m_node->m_onSetMyMode = [&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connectError = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : errno;
            close(fd);
        };
        server->Begin();
        EXPECT_EQ(server->m_node->m_p2pCalls.Calls(),
                  std::vector<std::string>{"SetMyMode(1,1,127.0.0.1," + std::to_string(port) + ",0)"});
        EXPECT_EQ(connectError, 0) << strerror(connectError);
    }
}

TEST_F(CKyrP2PLinkTest, APeerServerWaitingLongForAClientIsNoHang)
{
    CKyrSmartPtr<CKyrMtLockMonChecker> monitor(new CKyrMtLockMonChecker());
    KyrTestEnv().SetLockMonitor(monitor.Get());
    // However the test ends, the monitor is switched off before the launchers are torn down (it
    // must not check their locks while they go), and it outlives their threads.
    struct SMonitorOff
    {
        std::vector<std::unique_ptr<CLauncher>>& launchers;
        ~SMonitorOff()
        {
            KyrTestEnv().SetLockMonitor(nullptr);
            launchers.clear();
        }
    } monitorOff{m_launchers};
    CLauncher& server = Launcher("127.0.0.1", true);
    CLauncher& client = Launcher("127.0.0.2", false);
    // The acceptor is waiting once a first client was taken.
    ASSERT_EQ(client.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
    ASSERT_TRUE(server.IncomingFrom("127.0.0.2"));
    AdvanceTime(601.0);
    auto verdict = [&] {
        try {
            monitor->CheckLocks();
        } catch (int) {
            return KyrTestEnv().Capture().Lines().back().text;
        }
        return std::string();
    };
    // A short lock that another thread happened to hold across the jump of the clock counts as
    // held that long too (the admission of the first client may still be writing its log line);
    // it is gone at a later full check (one every 10 s). A wait for a client that holds the new
    // context's lock never is.
    const char* const waitForClient = "{CKyrSocketContext::Accept,";
    std::string report = verdict();
    for (int attempt = 0; attempt < 100 && !report.empty() && report.find(waitForClient) == std::string::npos;
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        AdvanceTime(10.0);
        report = verdict();
    }
    EXPECT_EQ(report, "");
    // The acceptor still takes clients.
    CLauncher& late = Launcher("127.0.0.3", false);
    EXPECT_EQ(late.Connect(m_port)->GetState(), P::PEER_STATE_CONNECTED);
}

TEST(CKyrUpdClientP2PContainers, NodeTypesRpcProcsAndNodesWithoutALink)
{
    // Node type 31 of either container.
    CKyrSmartPtr<CKyrUpdClientPpsNetContainer> pps(new CKyrUpdClientPpsNetContainer());
    CKyrSmartPtr<CKyrUpdClientPpcNetContainer> ppc(new CKyrUpdClientPpcNetContainer(nullptr));
    const int before = KyrTestEnv().Capture().Count("Failed to create a node because its type is unknown: 31");
    EXPECT_FALSE(pps->CreateNode(nullptr, 31));
    EXPECT_FALSE(ppc->CreateNode(nullptr, 31));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Failed to create a node because its type is unknown: 31"), before + 2);
    CKyrSmartPtr<CKyrRouterNode> node = pps->CreateNode(nullptr, KYR_NODE_TYPE_PPC);
    EXPECT_TRUE(dynamic_cast<CKyrUpdClientPpsNodePpc*>(node.Get()));

    // Class 44 has procs 0 to 2; a node without a link refuses every call.
    CKyrSmartPtr<CKyrRpcUcP2pImpl> impl(new CKyrRpcUcP2pImpl(pps.Get()));
    EXPECT_EQ(impl->GetRpcClassId(), 44);
    EXPECT_TRUE(impl->CreateCallEnv(2));
    EXPECT_FALSE(impl->CreateCallEnv(3));
    auto* bare = static_cast<CKyrUpdClientP2PNode*>(node.Get());
    const int asserts = KyrTestEnv().ExpectKyrAssert("peer != NULL");
    EXPECT_FALSE(impl->IHave(bare, Hashes(1, 1)));
    EXPECT_FALSE(impl->INeed(bare, {}));
    EXPECT_FALSE(impl->Data(bare, Units(BlockData(1))));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("peer != NULL"), asserts + 3);
}
