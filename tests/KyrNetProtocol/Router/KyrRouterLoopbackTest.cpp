// Two net containers on loopback: a client and the test server exchange calls through the sample
// interfaces in both directions (single calls up; single calls, batches and zipped batches down), with
// 6- and 7-bit class ids and with per-call scrambling off and on.

#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/CKyrTestRouterClient.h"
#include "tests/Support/CKyrTestRouterServer.h"

namespace {

struct SLoopbackCase
{
    bool shortClassIds;
    bool scramble;
};

std::string CaseName(const testing::TestParamInfo<SLoopbackCase>& info)
{
    return std::string(info.param.shortClassIds ? "ClassIds6" : "ClassIds7") + (info.param.scramble ? "Scrambled" : "Plain");
}

SKyrNetContainerCfg Switches(bool shortClassIds, bool scramble)
{
    SKyrNetContainerCfg cfg;
    cfg.m_shortRpcClassIds = shortClassIds;
    cfg.m_scrambleRpcCalls = scramble;
    cfg.m_fConnectionPause = 0.01f;
    return cfg;
}

CKyrSmartPtr<CKyrTestRecord> Record(int id, const std::wstring& name)
{
    CKyrSmartPtr<CKyrTestRecord> record(new CKyrTestRecord());
    record->m_id = id;
    record->m_name = name;
    return record;
}

class LoopbackTest : public testing::TestWithParam<SLoopbackCase>
{
protected:
    void SetUp() override
    {
        KyrUseTestNetLog();
        m_server = new CKyrTestRouterServer();
        m_client = new CKyrTestRouterClient();
    }
    void TearDown() override
    {
        if (HasFailure())
            KyrDumpCapturedLogOnRequest();
        m_client->CloseConnection();
        m_server->CloseConnection();
    }

    // Server and client up, the client's node known to the server.
    void Connect(const SKyrNetContainerCfg& serverCfg, const SKyrNetContainerCfg& clientCfg)
    {
        ASSERT_TRUE(m_server->Start(serverCfg));
        ASSERT_TRUE(m_client->Start(m_server->GetPort(), clientCfg));
        m_serverNode = m_client->WaitForServer();
        ASSERT_TRUE(m_serverNode);
        ASSERT_EQ(m_client->GetMyDns(), 1);
        m_clientNode = m_server->WaitForClient(1);
        ASSERT_TRUE(m_clientNode);
    }

    CKyrSmartPtr<CKyrTestRouterServer> m_server;
    CKyrSmartPtr<CKyrTestRouterClient> m_client;
    CKyrSmartPtr<CKyrTestRouterClient::CServerNode> m_serverNode;
    CKyrSmartPtr<CKyrTestRouterServer::CClientNode> m_clientNode;
};

TEST_P(LoopbackTest, CallsTravelBothWaysSingleAndInBatches)
{
    const SLoopbackCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(Switches(c.shortClassIds, c.scramble), Switches(c.shortClassIds, c.scramble)));

    // Up: single calls, each scrambled with the next key when scrambling is on.
    std::vector<std::string> expectedUp;
    if (c.shortClassIds) {
        ASSERT_TRUE(m_serverNode->SendHello(7, "abc"));
        ASSERT_TRUE(m_serverNode->SendBlob(std::vector<char>(3000, 'x')));
        ASSERT_TRUE(m_serverNode->SendRecords(std::list<CKyrSmartPtr<CKyrTestRecord>>{Record(1, L"one"), Record(2, L"zwei")},
                                              true));
        ASSERT_TRUE(m_serverNode->SendHello(-5, ""));
        expectedUp = {"Hello(7,abc) from Uc1", "Blob(3000) from Uc1", "Records(1:one;2:zwei;true) from Uc1",
                      "Hello(-5,) from Uc1"};
    } else {
        CKyrTestRecord record;
        record.m_id = 9;
        record.m_name = L"n\u00e4me";
        ASSERT_TRUE(m_serverNode->SendText(L"hallo"));
        ASSERT_TRUE(m_serverNode->SendRecord(record));
        ASSERT_TRUE(m_serverNode->SendText(L"again"));
        expectedUp = {"Text(hallo) from Uc1", "Record(9:n\u00e4me) from Uc1", "Text(again) from Uc1"};
    }
    ASSERT_TRUE(m_server->Calls().WaitForCount(expectedUp.size()));
    EXPECT_EQ(m_server->Calls().Calls(), expectedUp);

    // Down: a single call, a batch and a zipped batch; the client never unscrambles what its server sends.
    std::vector<std::string> expectedDown;
    if (c.shortClassIds) {
        ASSERT_TRUE(m_clientNode->SendWelcome(L"hi"));
        ASSERT_TRUE(m_server->SendBatch(m_clientNode, false, [](CKyrTestRouterServer::CClientNode& node) {
            node.SendCount(1);
            node.SendWelcome(L"batched");
            node.SendCount(5000000000LL);
        }));
        ASSERT_TRUE(m_server->SendBatch(m_clientNode, true, [](CKyrTestRouterServer::CClientNode& node) {
            for (int i = 0; i < 20; ++i)
                node.SendCount(i);
        }));
        expectedDown = {"Welcome(hi) from Us1001", "Count(1) from Us1001", "Welcome(batched) from Us1001",
                        "Count(5000000000) from Us1001"};
        for (int i = 0; i < 20; ++i)
            expectedDown.push_back("Count(" + std::to_string(i) + ") from Us1001");
    } else {
        ASSERT_TRUE(m_clientNode->SendAnswer("single"));
        ASSERT_TRUE(m_server->SendBatch(m_clientNode, false, [](CKyrTestRouterServer::CClientNode& node) {
            node.SendAnswer("a");
            node.SendAnswer("b");
        }));
        ASSERT_TRUE(m_server->SendBatch(m_clientNode, true,
                                        [](CKyrTestRouterServer::CClientNode& node) { node.SendAnswer("zipped"); }));
        expectedDown = {"Answer(single) from Us1001", "Answer(a) from Us1001", "Answer(b) from Us1001", "Answer(zipped) from Us1001"};
    }
    ASSERT_TRUE(m_client->Calls().WaitForCount(expectedDown.size()));
    EXPECT_EQ(m_client->Calls().Calls(), expectedDown);
    EXPECT_EQ(m_server->GetInvalidPacketCount(), 0);
    EXPECT_EQ(m_client->GetInvalidPacketCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, LoopbackTest,
                         testing::Values(SLoopbackCase{true, false}, SLoopbackCase{true, true}, SLoopbackCase{false, false},
                                         SLoopbackCase{false, true}),
                         CaseName);

class LoopbackScrambleTest : public LoopbackTest
{
};

// A client that scrambles talking to a server that does not: the first call's key happens to be 0
// (counter 1, address 1), the second's is not, so the server cannot read it, counts it and drops the
// client. So the client did scramble its upward calls.
TEST_F(LoopbackScrambleTest, AServerThatDoesNotUnscrambleRefusesTheClientsScrambledCall)
{
    ASSERT_NO_FATAL_FAILURE(Connect(Switches(true, false), Switches(true, true)));
    ASSERT_TRUE(m_serverNode->SendHello(1, "key 0"));
    ASSERT_TRUE(m_serverNode->SendHello(2, "key 3"));
    ASSERT_TRUE(m_client->WaitForDisconnections(1));
    EXPECT_EQ(m_server->Calls().Calls(), std::vector<std::string>{"Hello(1,key 0) from Uc1"});
    EXPECT_GE(m_server->GetInvalidPacketCount(), 1);
}

// Calls from several threads keep their keys in the order they reach the server.
TEST_F(LoopbackScrambleTest, ConcurrentSendersStayInStepWithTheServer)
{
    ASSERT_NO_FATAL_FAILURE(Connect(Switches(true, true), Switches(true, true)));
    constexpr int kThreads = 4;
    constexpr int kCalls = 50;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kCalls; ++i)
                m_serverNode->SendHello(t * 1000 + i, "t");
        });
    }
    for (auto& sender : senders)
        sender.join();
    ASSERT_TRUE(m_server->Calls().WaitForCount(kThreads * kCalls));
    std::vector<std::string> calls = m_server->Calls().Calls();
    std::set<std::string> unique(calls.begin(), calls.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kCalls));
    EXPECT_EQ(m_server->GetInvalidPacketCount(), 0);
}

// A new connection is a new node on the server, whose count of calls starts again: so does the client's.
TEST_F(LoopbackScrambleTest, AfterAReconnectionScrambledCallsStillDecode)
{
    ASSERT_NO_FATAL_FAILURE(Connect(Switches(true, true), Switches(true, true)));
    ASSERT_TRUE(m_serverNode->SendHello(1, "first"));
    ASSERT_TRUE(m_server->Calls().WaitForCount(1));

    // The server drops the client; the client connects again and gets a new address.
    m_clientNode->Disconnect();
    ASSERT_TRUE(m_client->WaitForDisconnections(1));
    // The net thread manager connects again one connection pause after the last attempt.
    KyrTestEnv().AdvanceTime(1.0);
    ASSERT_TRUE(m_server->WaitForClient(2));
    CKyrSmartPtr<CKyrTestRouterClient::CServerNode> serverNode = m_client->WaitForServer(2);
    ASSERT_TRUE(serverNode);
    ASSERT_TRUE(serverNode->SendHello(2, "second"));
    ASSERT_TRUE(m_server->Calls().WaitForCount(2));
    EXPECT_EQ(m_server->Calls().Calls(), (std::vector<std::string>{"Hello(1,first) from Uc1", "Hello(2,second) from Uc2"}));
}

} // namespace
