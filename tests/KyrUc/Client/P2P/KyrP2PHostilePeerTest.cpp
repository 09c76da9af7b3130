// Hostile peer servers against a client-mode launcher's P2P core with real links: whatever a server
// sends at the start-up, or however it goes quiet after it (keep-alives are no sign of life), the
// launcher's one link to it ends within its bound without taking memory, and the next peer the
// launcher is offered, an honest one, gives it blocks.

#include "tests/KyrUc/Client/P2P/KyrP2PLinkFixture.h"
#include "tests/Support/CKyrTestHostilePeer.h"
#include "tests/Support/KyrTestPeakMemory.h"

using namespace KyrP2PTest;

namespace {

typedef IKyrUpdClientP2PPeer P;

const int kBlocks = 10;

// The client's only link so far (made by its core's tick).
CKyrSmartPtr<CKyrUpdClientP2PPeer> LinkTo(CLauncher& client, const std::string& ip)
{
    for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : client.m_parts->Peers()) {
        if (peer->GetIp() == ip)
            return peer;
    }
    return nullptr;
}

} // namespace

TEST_F(CKyrP2PLinkTest, AHostilePeerServerHoldsTheClientsLinkForABoundedTimeOnly)
{
    struct SRow
    {
        const char* name;
        CKyrTestHostilePeer::EKind kind;
        int records;
        // The link's idle time it may live (the clock is moved to it, then past it); 0: it ends at once.
        double idle;
        // The client's receive time-out of a peer link; 0: the default (1800 s).
        float recvTimeout;
        const char* line;
    };
    const std::string refused = "Server announces more than 16 upper nodes, the connection is closed";
    const std::string idle = "The peer has neither offered, asked for nor sent a block within 60 s, the idle link is closed";
    // Whether the link's tick or the socket's own check sees it first, the socket says so.
    const std::string quiet = "Receive operation has timed out";
    const double bound = CKyrUpdClientP2PPeer::IDLE_TIMEOUT;
    const SRow rows[] = {
        {"a chain of 100,000 upper nodes", CKyrTestHostilePeer::UPPER_CHAIN, 100000, 0.0, 0.0f, refused.c_str()},
        {"upper nodes without end and no Init", CKyrTestHostilePeer::UPPER_FLOOD, 0, 0.0, 0.0f, refused.c_str()},
        {"silent after the start-up", CKyrTestHostilePeer::SILENT, 0, bound, 0.0f, idle.c_str()},
        {"keep-alives only", CKyrTestHostilePeer::KEEP_ALIVE, 20, bound, 0.0f, idle.c_str()},
        {"keep-alives only, the receive time-out below the idle one", CKyrTestHostilePeer::KEEP_ALIVE, 20, 50.0, 50.0f,
         quiet.c_str()},
    };
    const std::string keepAliveLine = "Unexpected keep-alive packet is received from server";
    int octet = 10;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string hostileIp = "127.0.0." + std::to_string(octet++);
        const std::string honestIp = "127.0.0." + std::to_string(octet++);
        const std::string clientIp = "127.0.0." + std::to_string(octet++);
        CKyrTestHostilePeer hostile(hostileIp, row.kind, row.records);
        ASSERT_TRUE(hostile.IsListening());
        m_launchers.push_back(std::make_unique<CLauncher>(clientIp, 0));
        CLauncher& client = *m_launchers.back();
        if (row.recvTimeout > 0.0f)
            client.m_params.m_p2pClientCfg.m_fNetSockTimeoutRecvWithNode = row.recvTimeout;
        client.Begin();
        for (int i = 0; i < kBlocks; ++i)
            client.AddBlock(i, false);
        // The update server told the client of the hostile peer first, then of the honest one.
        client.m_engine->GetP2PDb().AddNewPeer(hostileIp, hostile.GetPort());
        client.m_engine->GetP2PDb().AddNewPeer(honestIp, m_port);

        CKyrTestPeakMemory memory;
        const bool measured = memory.Start();
        const int lines = KyrTestEnv().Capture().Count(row.line);
        client.m_core->Tick();
        CKyrSmartPtr<CKyrUpdClientP2PPeer> link = LinkTo(client, hostileIp);
        ASSERT_TRUE(link);
        if (row.idle > 0.0) {
            ASSERT_TRUE(WaitFor([&] { return link->GetState() == P::PEER_STATE_CONNECTED; }));
            // The peer counts its start-up once its send returned, a moment after the client has it.
            ASSERT_TRUE(WaitFor([&] { return hostile.StartUpsDone() == 1; }));
            // The idle time counts from the client's next receive, posted once the start-up is
            // processed: the clock moves only after that.
            ASSERT_TRUE(WaitFor([&] {
                CKyrSmartPtr<CKyrUpdClientP2PNode> node = link->GetNode();
                CKyrSmartPtr<CKyrSocketContext> transport = node ? node->GetTransport() : nullptr;
                return transport && transport->IsReceivePosted();
            }));
            // The clock moves in steps of 20 s; a peer that sends keep-alives has one read by the
            // client in each.
            double moved = 0.0;
            while (moved + 20.0 < row.idle) {
                KyrTestEnv().AdvanceTime(20.0);
                moved += 20.0;
                if (row.kind == CKyrTestHostilePeer::KEEP_ALIVE) {
                    const int read = KyrTestEnv().Capture().Count(keepAliveLine);
                    ASSERT_TRUE(WaitFor([&] { return KyrTestEnv().Capture().Count(keepAliveLine) > read; }));
                }
                client.m_core->Tick();
                ASSERT_EQ(link->GetState(), P::PEER_STATE_CONNECTED) << "at " << moved << " s";
            }
            KyrTestEnv().AdvanceTime(row.idle - moved);
            client.m_core->Tick();
            EXPECT_EQ(link->GetState(), P::PEER_STATE_CONNECTED) << "not before its time";
            KyrTestEnv().AdvanceTime(1.0);
        }
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == P::PEER_STATE_DISCONNECTED; }));
        if (measured) {
            // The launcher keeps nothing of what the hostile peer sent (a chain it had built whole
            // took over 100 MB).
            EXPECT_LT(memory.Growth(), int64_t(16) << 20);
        }
        // A refusal is one line; a time-out may be seen by the link's tick and by the socket's own
        // check, each saying so.
        if (row.idle > 0.0)
            EXPECT_GT(KyrTestEnv().Capture().Count(row.line), lines);
        else
            EXPECT_EQ(KyrTestEnv().Capture().Count(row.line), lines + 1);
        EXPECT_FALSE(client.IsBlackListed(hostileIp)) << "a quiet peer is only slow";
        if (row.kind == CKyrTestHostilePeer::UPPER_CHAIN) {
            EXPECT_EQ(hostile.StartUpsDone(), 0) << "the client left before the chain's end";
        }

        // The honest peer comes up now: one that had listened through the idle time without a
        // client would have left the peer server mode by then.
        CLauncher& honest = Launcher(honestIp, true);
        for (int i = 0; i < kBlocks; ++i)
            honest.AddBlock(i, true);
        // The next tick drops the link and takes the honest peer, which gives blocks.
        client.m_core->Tick();
        CKyrSmartPtr<CKyrUpdClientP2PPeer> next = LinkTo(client, honestIp);
        ASSERT_TRUE(next);
        ASSERT_TRUE(WaitFor([&] { return next->GetState() == P::PEER_STATE_CONNECTED; }));
        ASSERT_TRUE(WaitFor([&] {
            honest.m_core->Tick();
            client.m_core->Tick();
            return client.m_storage->m_blocksRecvFromPeers.load() > 0;
        }));
        EXPECT_TRUE(WaitFor([&] { return hostile.ClosedByClient() == 1; }));
    }
}
