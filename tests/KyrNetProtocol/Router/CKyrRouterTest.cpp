// The router: readiness, the start-up step before a client router is ready, the frame loop over a
// receive block, the server socket and the connection test.

#include "tests/KyrNetProtocol/Router/KyrRouterTestFixture.h"

namespace {

class ClientRouterTest : public RouterFixture
{
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        InitContainer(false, 4, false);
    }
};

TEST_F(ClientRouterTest, BeforeItsStepFinishesTheRouterTakesOnlyTheServersControlPackets)
{
    EXPECT_FALSE(Router()->IsReady());
    EXPECT_TRUE(Router()->IsConnectionNeeded()) << "no server socket was ever set";
    SPair up = MakePair(true);
    SPair client = MakePair(false);
    Router()->SetServerSocket(up.near);
    EXPECT_EQ(m_container->m_stepsMade, 1);
    EXPECT_TRUE(Router()->IsServerSocket(up.near));
    EXPECT_TRUE(Router()->IsServerSocketConnected());
    EXPECT_FALSE(Router()->IsConnectionNeeded());

    // Calls are refused from anyone, control packets from anyone but the server.
    EXPECT_FALSE(Receive(up.near, RpcFrame(1, 2, HelloCall(1))));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unexpected packet is received from server when the router is not ready."));
    EXPECT_FALSE(Receive(client.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 1)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Packet from a client is received when i am not ready, pack: [Init"));

    // The step takes packets until it fills the table; the router is ready then and drops the step.
    CPreparedStep& step = *m_container->m_step;
    SPair up2 = MakePair(true);
    Router()->SetServerSocket(up2.near);
    EXPECT_TRUE(Receive(up2.near, AddUpperFrame(0, KYR_DNS_NONE, 5)));
    EXPECT_EQ(step.m_packets, 1);
    EXPECT_FALSE(Router()->IsReady());
    step.m_table = m_container->CreateRouterNodes(up2.near);
    ASSERT_TRUE(step.m_table->AddLocalNode(3, -1, 0));
    EXPECT_TRUE(Receive(up2.near, AddUpperFrame(0, KYR_DNS_NONE, 5)));
    EXPECT_TRUE(Router()->IsReady());
    EXPECT_EQ(Nodes(), step.m_table.Get());
    step.m_table = nullptr;
}

TEST_F(ClientRouterTest, AStepThatCannotStartClosesTheServerSocket)
{
    m_container->m_step->m_startResult = false;
    SPair up = MakePair(true);
    Router()->SetServerSocket(up.near);
    EXPECT_TRUE(up.near->IsClosed());
    EXPECT_EQ(m_container->m_disconnections, std::vector<int>{KYR_DR_ERROR});
    // A lost server connection asks for a new one while reconnecting is on.
    EXPECT_TRUE(Router()->IsConnectionNeeded());
    m_container->CloseConnection();
    m_cfg.m_bReconnect = false;
    ASSERT_TRUE(m_container->Init(m_cfg));
    SPair again = MakePair(true);
    Router()->SetServerSocket(again.near);
    Contexts().CloseContext(again.near, KYR_DR_IO_ERROR);
    EXPECT_FALSE(Router()->IsConnectionNeeded());
}

TEST_F(ClientRouterTest, WithoutAStepForTheLoginTypeNothingIsSent)
{
    m_container->m_step = nullptr;
    SPair up = MakePair(true);
    Router()->SetServerSocket(up.near);
    EXPECT_FALSE(up.near->IsClosed());
    EXPECT_FALSE(Receive(up.near, AddUpperFrame(0, KYR_DNS_NONE, 5)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to handle a packet becaue i am not ready and initializer is empty."));
    EXPECT_TRUE(NothingSent(up));
}

class ListeningRouterTest : public RouterFixture
{
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        InitContainer(true);
    }
};

TEST_F(ListeningRouterTest, IsReadyAtOnceAndNeverAsksForAConnection)
{
    EXPECT_TRUE(Router()->IsReady());
    EXPECT_FALSE(Router()->IsConnectionNeeded());
    CKyrSmartPtr<CKyrRouterNode> local = Nodes()->GetLocalNode();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->GetLogName(), "Us0");
    EXPECT_TRUE(local->IsInitialized());
}

// Two whole frames and half of a third in one block: both are handled, the third waits for its rest.
TEST_F(ListeningRouterTest, ABlockIsCutIntoFramesAndAPartialFrameWaits)
{
    SPair pair = MakePair(false);
    ASSERT_TRUE(Receive(pair.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 1)));
    ASSERT_EQ(ReadFrames(pair, 2).size(), 2u);
    const std::vector<char> third = RpcFrame(0, 1, HelloCall(3));
    std::vector<char> block = Concat({RpcFrame(0, 1, HelloCall(1)), RpcFrame(0, 1, HelloCall(2))});
    block.insert(block.end(), third.begin(), third.begin() + 4);
    EXPECT_TRUE(Receive(pair.near, block));
    EXPECT_EQ(Handler().m_impl->m_calls.Calls().size(), 2u);
    EXPECT_TRUE(Receive(pair.near, std::vector<char>(third.begin() + 4, third.end())));
    EXPECT_EQ(Handler().m_impl->m_calls.Calls(),
              (std::vector<std::string>{"Hello(1,x) from Uc1", "Hello(2,x) from Uc1", "Hello(3,x) from Uc1"}));
    EXPECT_EQ(pair.near->GetCounters().packetsReceived, 4);
}

// A call that leaves bytes unread fails; from a client that costs the client its connection.
TEST_F(ListeningRouterTest, UnparsedBytesInACallCorruptTheClient)
{
    SPair pair = MakePair(false);
    ASSERT_TRUE(Receive(pair.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 1)));
    std::vector<char> call = HelloCall(1);
    call.push_back(0x11);
    call.push_back(0x22);
    EXPECT_FALSE(Receive(pair.near, RpcFrame(0, 1, call)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("There are unparsed data in RPC. Class: 9, Proc: 0, unparsed: 2"));
    EXPECT_TRUE(pair.near->IsClosed());
    EXPECT_FALSE(Nodes()->FindNode(1));
}

TEST_F(ListeningRouterTest, ClosingASocketWithoutANodeOnlyLogs)
{
    SPair pair = MakePair(false);
    const int nodes = Nodes()->GetNodeCount();
    Contexts().CloseContext(pair.near, KYR_DR_IO_ERROR);
    EXPECT_EQ(Nodes()->GetNodeCount(), nodes);
    EXPECT_TRUE(m_container->m_disconnections.empty());
}

} // namespace
