// Hostile peer servers against a client-mode launcher's P2P core with real links: whatever a server
// sends at the start-up, or however it goes quiet after it (keep-alives are no sign of life), the
// launcher's one link to it ends within its bound without taking memory (the grace of a link
// without a new gain when another peer waits, the link's own idle time-out when none does), and the
// next peer the launcher is offered, an honest one, gives it blocks.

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
        // Whether the honest peer waits in the peers database from the start (else it is handed out
        // once the hostile link has ended).
        bool honestWaits;
        // The link's idle time it may live (the clock is moved to it, then past it); 0: it ends at once.
        double idle;
        // The client's receive time-out of a peer link; 0: the default (1800 s).
        float recvTimeout;
        const char* line;
    };
    const std::string refused = "Server announces more than 16 upper nodes, the connection is closed";
    const std::string idle =
        "The peer has neither sent a block this launcher lacked nor asked for a new one within 300 s, the idle link is "
        "closed";
    const std::string evicted = "and a new peer takes its slot, the link is closed";
    // Whether the link's tick or the socket's own check sees it first, the socket says so.
    const std::string quiet = "Receive operation has timed out";
    // Just short of the bound: the clock is moved past it by one second more.
    const double wanted = CKyrUpdClientP2PCore::EVICTION_GRACE - 1.0;
    const double bound = CKyrUpdClientP2PPeer::IDLE_TIMEOUT;
    const SRow rows[] = {
        {"a chain of 100,000 upper nodes", CKyrTestHostilePeer::UPPER_CHAIN, 100000, true, 0.0, 0.0f, refused.c_str()},
        {"upper nodes without end and no Init", CKyrTestHostilePeer::UPPER_FLOOD, 0, true, 0.0, 0.0f, refused.c_str()},
        {"silent after the start-up, another peer waits", CKyrTestHostilePeer::SILENT, 0, true, wanted, 0.0f,
         evicted.c_str()},
        {"keep-alives only, another peer waits", CKyrTestHostilePeer::KEEP_ALIVE, 20, true, wanted, 0.0f,
         evicted.c_str()},
        {"silent after the start-up, nobody waits", CKyrTestHostilePeer::SILENT, 0, false, bound, 0.0f, idle.c_str()},
        {"keep-alives only, nobody waits", CKyrTestHostilePeer::KEEP_ALIVE, 20, false, bound, 0.0f, idle.c_str()},
        {"keep-alives only, the receive time-out below the grace", CKyrTestHostilePeer::KEEP_ALIVE, 20, true, 50.0,
         50.0f, quiet.c_str()},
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
        if (row.honestWaits)
            client.m_engine->GetP2PDb().AddNewPeer(honestIp, m_port);

        // The honest peer comes up just before the hostile link's end: one that had listened through
        // the idle time without a client would have left the peer server mode by then, and the tick
        // that ends the link takes the peer that waits at once.
        CLauncher* honest = nullptr;
        auto comeUp = [&] {
            honest = &Launcher(honestIp, true);
            for (int i = 0; i < kBlocks; ++i)
                honest->AddBlock(i, true);
        };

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
                AdvanceTime(20.0);
                moved += 20.0;
                if (row.kind == CKyrTestHostilePeer::KEEP_ALIVE) {
                    const int read = KyrTestEnv().Capture().Count(keepAliveLine);
                    ASSERT_TRUE(WaitFor([&] { return KyrTestEnv().Capture().Count(keepAliveLine) > read; }));
                }
                client.m_core->Tick();
                ASSERT_EQ(link->GetState(), P::PEER_STATE_CONNECTED) << "at " << moved << " s";
            }
            AdvanceTime(row.idle - moved);
            client.m_core->Tick();
            EXPECT_EQ(link->GetState(), P::PEER_STATE_CONNECTED) << "not before its time";
            comeUp();
            AdvanceTime(1.0);
            // The tick ends a link whose slot is wanted; the link itself, one idle too long.
            client.m_core->Tick();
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

        if (honest == nullptr)
            comeUp();
        if (!row.honestWaits)
            client.m_engine->GetP2PDb().AddNewPeer(honestIp, m_port);
        // The next tick drops the link and takes the honest peer, which gives blocks.
        client.m_core->Tick();
        CKyrSmartPtr<CKyrUpdClientP2PPeer> next = LinkTo(client, honestIp);
        ASSERT_TRUE(next);
        ASSERT_TRUE(WaitFor([&] { return next->GetState() == P::PEER_STATE_CONNECTED; }));
        ASSERT_TRUE(WaitFor([&] {
            honest->m_core->Tick();
            client.m_core->Tick();
            return client.m_storage->m_blocksRecvFromPeers.load() > 0;
        }));
        EXPECT_TRUE(WaitFor([&] { return hostile.ClosedByClient() == 1; }));
    }
}
