// The context container: admission of new contexts, the periodic check with erase and keep-alive, the
// traffic line's timing, completions of closed contexts, the session map, and the count of
// connections without a node.

#include <cstring>
#include <functional>

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "Utils/Serializers/CKyrSerMemWriterStatic.h"
#include "tests/KyrNetProtocol/Transport/KyrTransportTestFixture.h"

namespace {

using ContextContainerTest = TransportTest;

TEST_F(ContextContainerTest, AContextThatCannotJoinThePortIsClosedAsFailedInitialisation)
{
    CKyrSmartPtr<CKyrSocketContext> unconnected = m_owner.CreateSocketContext(SOCKST_CONNECT);
    EXPECT_FALSE(Contexts().InsertContext(unconnected));
    EXPECT_TRUE(unconnected->IsClosed());
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, KYR_DR_INITIALIZATION_FAILED);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CreateIoCompletionPort() failed: "));
}

TEST_F(ContextContainerTest, TrafficIsLoggedAtMostEveryMinuteAndOnlyWhenItMoved)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    ASSERT_TRUE(SendBlock(m_client, 2000));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    auto& log = KyrTestEnv().Capture();

    // The first check only notes the time; later ones wait for 60 s.
    Contexts().CheckContexts(false);
    KyrTestEnv().AdvanceTime(59.5);
    Contexts().CheckContexts(false);
    EXPECT_EQ(log.Count("sent\\recv"), 0);
    KyrTestEnv().AdvanceTime(0.5);
    Contexts().CheckContexts(false);
    ASSERT_EQ(log.Count("Srv sent\\recv 2000\\0 (0.00 M/s), Cln sent\\recv 0 (0.00 M/s)\\2000, "
                        "SrvSock[1, 0 nodes] sent\\recv b(p): 2000(1:1)\\0(0), "
                        "ClnSocks[1, 0 nodes] sent\\recv b(p): 0(0:0)\\2000(0), Ser wr\\rd (orig:pack): "),
              1);

    // Forced, but nothing moved: no line.
    Contexts().CheckContexts(true);
    EXPECT_EQ(log.Count("Srv sent\\recv"), 1);
    // A kilobyte more is worth a line.
    ASSERT_TRUE(SendBlock(m_client, 1024));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    Contexts().CheckContexts(true);
    EXPECT_EQ(log.Count("Srv sent\\recv 3024\\0"), 1);
}

TEST_F(ContextContainerTest, TheCheckClosesTimedOutContextsErasesThemLaterAndKeepsTheServerAlive)
{
    m_owner.m_cfg.m_fKeepAlivePause = 5.0f;
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    CKyrSmartPtr<CFakeNode> node(new CFakeNode(0));
    m_server->SetRequestedDns();
    m_server->SetRouterNode(node);
    ASSERT_TRUE(SendBlock(m_client, 10));
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    Contexts().CheckContexts(false);
    EXPECT_EQ(Contexts().GetContextCount(), 2);
    EXPECT_EQ(m_client->GetSendsInFlight(), 0);

    // Past the keep-alive pause the server connection sends its keep-alive frame.
    KyrTestEnv().AdvanceTime(5.5);
    Contexts().CheckContexts(false);
    ASSERT_EQ(m_client->GetSendsInFlight(), 1);
    ASSERT_TRUE(Pump());
    ASSERT_TRUE(Pump());
    SKyrWireCfg wire;
    uint8_t buffer[128];
    CKyrSerMemWriterStatic alive(buffer, sizeof(buffer), CKyrRawPacket::RESERVED_HEADER_SIZE);
    ASSERT_TRUE(KyrWriteKeepAlivePacket(wire, alive));
    // The ten bytes sent before, then the keep-alive frame.
    std::vector<char> received = m_owner.Router().Received(m_server);
    ASSERT_EQ(received.size(), 10u + static_cast<size_t>(alive.GetSize()));
    EXPECT_EQ(std::string(received.data(), 10), std::string(10, 'x'));
    EXPECT_EQ(memcmp(received.data() + 10, alive.GetData(), static_cast<size_t>(alive.GetSize())), 0);

    // The client broke its protocol: closed at the next check, erased 10 s later with its node.
    m_server->SetProtocolIsCorrupted();
    Contexts().CheckContexts(false);
    EXPECT_TRUE(m_server->IsClosed());
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, KYR_DR_STATE_TIMEOUT);
    EXPECT_EQ(Contexts().GetContextCount(), 2);
    KyrTestEnv().AdvanceTime(10.0);
    Contexts().CheckContexts(false);
    EXPECT_EQ(Contexts().GetContextCount(), 1);
    EXPECT_EQ(m_owner.Router().m_removed, (std::vector<int>{KYR_DR_STATE_TIMEOUT}));
}

TEST_F(ContextContainerTest, ACompletionOfAClosedContextIsIgnored)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(m_server->GetSocket().SendAll("abc", 3, 5.0f));
    SKyrIOCompletion record;
    record.ok = Contexts().GetIOCP().GetCompletion(record, 2000);
    ASSERT_NE(record.overlapped, nullptr);
    Contexts().CloseContext(m_client, KYR_DR_ERROR);
    Contexts().ProcessIOCompletion(record);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("IO event is ignored because the socket is already closed"));
    EXPECT_TRUE(m_owner.Router().Received(m_client).empty());
}

TEST_F(ContextContainerTest, SessionsAreRegisteredOnlyForClientsAndOnlyWhenRestoresAreAccepted)
{
    Connect();
    Contexts().RegisterSession(1, m_server);
    EXPECT_FALSE(Contexts().FindSession(1)) << "restores are not accepted";

    m_owner.m_cfg.m_bAcceptRestoreSsn = true;
    Contexts().RegisterSession(1, m_server);
    Contexts().RegisterSession(2, m_client);
    EXPECT_EQ(Contexts().FindSession(1).Get(), m_server.Get());
    EXPECT_FALSE(Contexts().FindSession(2)) << "our own server connection holds no client session";
    EXPECT_TRUE(Contexts().EraseSession(1));
    EXPECT_FALSE(Contexts().EraseSession(1));

    Contexts().RegisterSession(3, m_server);
    m_server = nullptr;
    EXPECT_FALSE(Contexts().FindSession(3)) << "an expired context is not found";
}

// An address's count of connections without a node holds its open ones and, for the recent period,
// those that ended without a node or that its bound refused: an address that keeps reconnecting stays
// refused until it has been quiet for the period; one whose connections got their nodes is not held
// back; the bound of all counts open connections only.
TEST_F(ContextContainerTest, AnAddressThatKeepsReconnectingWithoutANodeStaysRefusedForAWhile)
{
    const double period = 60.0;
    CKyrContextContainer& contexts = Contexts();
    int all = 0;
    int fromIp = 0;
    auto add = [&](const std::string& ip) { return contexts.TryAddUnadmitted(ip, 4, 2, period, all, fromIp); };
    struct SStep
    {
        const char* what;
        std::function<bool()> act; // what the step returns; true for steps without a result
        bool expected;
    };
    const std::vector<SStep> steps = {
        {"first of A", [&] { return add("10.0.0.1"); }, true},
        {"second of A", [&] { return add("10.0.0.1"); }, true},
        {"third of A, two open", [&] { return add("10.0.0.1"); }, false},
        {"both of A end without a node", [&] { contexts.RemoveUnadmitted("10.0.0.1", false, period);
                                               contexts.RemoveUnadmitted("10.0.0.1", false, period);
                                               return true; }, true},
        {"A again, none open", [&] { return add("10.0.0.1"); }, false},
        {"B gets its node twice", [&] { return add("10.0.0.2") && add("10.0.0.2"); }, true},
        {"B's get their nodes", [&] { contexts.RemoveUnadmitted("10.0.0.2", true, period);
                                      contexts.RemoveUnadmitted("10.0.0.2", true, period);
                                      return true; }, true},
        {"B again", [&] { return add("10.0.0.2"); }, true},
        {"59 s later A tries again", [&] { KyrTestEnv().AdvanceTime(59.0); return add("10.0.0.1"); }, false},
        {"59 s after its last try", [&] { KyrTestEnv().AdvanceTime(59.0); return add("10.0.0.1"); }, false},
        {"a quiet period after it", [&] { KyrTestEnv().AdvanceTime(period); return add("10.0.0.1"); }, true},
        {"C, D and E: all four taken", [&] { return add("10.0.0.3") && add("10.0.0.4") && add("10.0.0.5"); }, false},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), step.expected);
    }
    // B one, A one, C and D one each: E was refused by the bound of all, which holds nothing against it.
    EXPECT_EQ(all, 4);
    contexts.RemoveUnadmitted("10.0.0.3", false, period);
    EXPECT_TRUE(add("10.0.0.5"));
    EXPECT_EQ(fromIp, 0);
}

} // namespace
