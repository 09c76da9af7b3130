// The node table's nodes and node addresses: a root grants addresses in order and reuses a freed one
// only after 600 s; a relay asks its server for its clients' addresses and answers them in order;
// refused requests; removing and disconnecting nodes.

#include <thread>

#include "KyrNetProtocol/Router/CKyrDnsTable.h"
#include "tests/KyrNetProtocol/Router/KyrRouterTestFixture.h"

namespace {

TEST(DnsTableTest, AddressesAreGeneratedInOrderAndReusedOnlyAfter600Seconds)
{
    CKyrDnsTable table;
    EXPECT_EQ(table.GetNewDns(), 1);
    EXPECT_EQ(table.GetNewDns(), 2);

    KyrTestEnv().SetTime(5000.0);
    table.DeleteDns(5);
    KyrTestEnv().SetTime(5600.0);
    EXPECT_EQ(table.GetNewDns(), 3) << "at exactly 600 s the address still rests";
    KyrTestEnv().SetTime(5600.1);
    EXPECT_EQ(table.GetNewDns(), 5);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("New dns is returned from deleted dnses, dns: 5"));

    // Oldest first.
    table.DeleteDns(7);
    table.DeleteDns(3);
    KyrTestEnv().AdvanceTime(1000.0);
    EXPECT_EQ(table.GetNewDns(), 7);
    EXPECT_EQ(table.GetNewDns(), 3);
    EXPECT_EQ(table.GetNewDns(), 4);
}

class RootNodesTest : public RouterFixture
{
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        InitContainer(true);
    }

    // A direct client asks for its address; returns what it got (AddUpper chain, then the reply).
    int Join(SPair& pair, int nodeType = 4)
    {
        pair = MakePair(false);
        EXPECT_TRUE(Receive(pair.near, InitRequest(KYR_RPC_VERSION, nodeType, KYR_DNS_NONE, 77)));
        auto frames = ReadFrames(pair, 2);
        if (frames.size() != 2)
            return KYR_DNS_NONE;
        SKyrRouterPacketBody upper = BodyOf(frames[0], KYR_PACK_ADD_UPPER);
        EXPECT_EQ(upper.m_int0, 0);
        EXPECT_EQ(upper.m_int1, 5);
        EXPECT_EQ(upper.m_int2, KYR_DNS_NONE);
        SKyrRouterPacketBody reply = BodyOf(frames[1], KYR_PACK_INIT);
        EXPECT_EQ(reply.m_int1, nodeType);
        EXPECT_EQ(reply.m_int2, 0);
        EXPECT_EQ(reply.m_int64a, -1);
        return reply.m_int0;
    }

    CKyrRouterRootNodes& Root() { return static_cast<CKyrRouterRootNodes&>(*Nodes()); }
};

TEST_F(RootNodesTest, ClientsGetAddressesInOrderUnderTheLocalNode)
{
    SPair first, second;
    EXPECT_EQ(Join(first), 1);
    EXPECT_EQ(Join(second), 2);
    CKyrSmartPtr<CKyrRouterNode> node = Nodes()->FindNode(2);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->GetLogName(), "Uc2");
    EXPECT_EQ(node->GetSsnId(), 77);
    EXPECT_TRUE(node->IsInitialized());
    EXPECT_EQ(node->GetParent().Get(), Nodes()->GetLocalNode().Get());
    EXPECT_EQ(node->GetTransport().Get(), second.near.Get());
    EXPECT_EQ(second.near->GetState(), SOCKST_READY_UNTRUSTED);
    int upper = -1, clients = -1;
    Nodes()->GetClientNodeCount(upper, clients);
    EXPECT_EQ(upper, 0);
    EXPECT_EQ(clients, 2);
}

TEST_F(RootNodesTest, AFreedAddressComesBackOnlyAfter600Seconds)
{
    SPair first, second, third;
    KyrTestEnv().SetTime(2000.0);
    ASSERT_EQ(Join(first), 1);
    // The client leaves: its node goes, and with it its address.
    Contexts().CloseContext(first.near, KYR_DR_IO_ERROR);
    EXPECT_FALSE(Nodes()->FindNode(1));
    KyrTestEnv().SetTime(2600.0);
    EXPECT_EQ(Join(second), 2);
    KyrTestEnv().SetTime(2600.5);
    EXPECT_EQ(Join(third), 1);
}

// A node that fails to join after its object was made gives its address back once, not twice.
TEST_F(RootNodesTest, AFailedJoinReleasesItsAddressOnce)
{
    SPair pair = MakePair(false);
    Contexts().CloseContext(pair.near, KYR_DR_IO_ERROR);
    SKyrRouterPacketBody request;
    request.m_int0 = KYR_RPC_VERSION;
    request.m_int1 = 4;
    request.m_int64a = 1;
    EXPECT_TRUE(Root().OnRequestedDns(pair.near, request, Nodes()->GetLocalNode()));
    EXPECT_EQ(Nodes()->GetNodeCount(), 1);
    KyrTestEnv().AdvanceTime(601.0);
    EXPECT_EQ(Root().GetDnsTable().GetNewDns(), 1);
    EXPECT_EQ(Root().GetDnsTable().GetNewDns(), 2);
}

TEST_F(RootNodesTest, RequestsThatAreRefused)
{
    // Another RPC version from a direct client: refused and counted (the transport then drops it).
    SPair pair = MakePair(false);
    EXPECT_FALSE(Receive(pair.near, InitRequest(71, 4, KYR_DNS_NONE, 1)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Client is rejected because its RPC version is invalid. RPC ver me\\client: 72\\71"));
    EXPECT_EQ(m_container->GetInvalidPacketCount(), 1);
    EXPECT_FALSE(pair.near->GetRouterNode());

    // A node type outside the table never gets a node (nor a name).
    SPair other = MakePair(false);
    SKyrRouterPacketBody request;
    request.m_int0 = KYR_RPC_VERSION;
    for (int nodeType : {-3, 36, 0x3fffffff}) {
        SCOPED_TRACE(nodeType);
        request.m_int1 = nodeType;
        EXPECT_FALSE(Nodes()->OnInitPacket(other.near, request));
        EXPECT_FALSE(other.near->GetRouterNode());
    }
    EXPECT_EQ(KyrTestEnv().Capture().Count("Client is rejected because its node type is invalid"), 3);

    // A second request on a socket whose node is a server is left to a derived root.
    SPair relay;
    ASSERT_EQ(Join(relay, 2), 1);
    EXPECT_FALSE(Receive(relay.near, InitRequest(KYR_RPC_VERSION, 4, 1, 5)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Derived root router must handle session verification."));
    // From a client's own node it is unexpected.
    SPair client;
    ASSERT_EQ(Join(client, 4), 2);
    request.m_int1 = 4;
    EXPECT_FALSE(Nodes()->OnInitPacket(client.near, request));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unexpected 'init dns' request from client."));
}

TEST_F(RootNodesTest, AnotherRpcVersionIsAdmittedWhenTheSwitchIsOn)
{
    m_container->CloseConnection();
    m_cfg.m_bAcceptOtherRpcVersions = true;
    ASSERT_TRUE(m_container->Init(m_cfg));
    SPair pair = MakePair(false);
    EXPECT_TRUE(Receive(pair.near, InitRequest(71, 4, KYR_DNS_NONE, 1)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Client is using invalid RPC version. RPC ver me\\client: 72\\71"));
    EXPECT_TRUE(pair.near->GetRouterNode());
}

TEST_F(RootNodesTest, TheLocalNodeIsNotRemovedAndStaysOpenForClients)
{
    CKyrSmartPtr<CKyrRouterNode> local = Nodes()->GetLocalNode();
    EXPECT_FALSE(Nodes()->RemoveNode(local, KYR_DR_ERROR));
    local->Disconnect();
    EXPECT_EQ(KyrTestEnv().Capture().Count("Someone is trying to remove the local node."), 2);
    EXPECT_FALSE(local->IsDisconnecting());
    SPair pair;
    EXPECT_EQ(Join(pair), 1);
}

// A tree as deep as any sender may make it goes without a call or a destructor per level.
TEST_F(RootNodesTest, ADeepTreeIsRemovedWithoutRecursingPerLevel)
{
    const int depth = 20000;
    CKyrSmartPtr<CKyrRouterNode> top;
    CKyrSmartPtr<CKyrRouterNode> parent = Nodes()->GetLocalNode();
    for (int i = 0; i < depth; ++i) {
        CKyrSmartPtr<CKyrRouterNode> node;
        ASSERT_TRUE(Nodes()->CreateNode(5, 1000 + i, -1, 0, nullptr, parent, "deep", node));
        if (!top)
            top = node;
        parent = node;
    }
    CKyrWeakPtr<CKyrRouterNode> deepest(parent.Get());
    parent = nullptr;
    ASSERT_EQ(Nodes()->GetNodeCount(), depth + 1);
    EXPECT_TRUE(Nodes()->RemoveNode(top, KYR_DR_ERROR));
    EXPECT_EQ(Nodes()->GetNodeCount(), 1);
    top = nullptr;
    EXPECT_TRUE(deepest.IsExpired());
    SPair pair;
    EXPECT_EQ(Join(pair), 1) << "the local node still takes clients";
}

TEST_F(RootNodesTest, RemovingTwiceIsIgnoredAndRemovePacketsOnlyReachTheirOwnSubtree)
{
    SPair a, b, c;
    ASSERT_EQ(Join(a, 2), 1);
    ASSERT_EQ(Join(b, 2), 2);
    ASSERT_EQ(Join(c, 2), 3);
    // A client may not remove a node behind another socket.
    EXPECT_FALSE(Receive(a.near, RemoveFrame(2, KYR_DR_ERROR)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Packet tries to delete node that does not belong to the subtree. dns: 2"));
    EXPECT_TRUE(Nodes()->FindNode(2));
    // Its own node it may: the node goes, and so does its socket.
    CKyrSmartPtr<CKyrRouterNode> node = Nodes()->FindNode(3);
    EXPECT_TRUE(Receive(c.near, RemoveFrame(3, KYR_DR_ERROR)));
    EXPECT_FALSE(Nodes()->FindNode(3));
    EXPECT_TRUE(c.near->IsClosed());
    EXPECT_TRUE(Nodes()->RemoveNode(node, KYR_DR_ERROR));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Remove node request is ignored because node is already removed."));
    // An unknown node is only logged.
    EXPECT_TRUE(Receive(b.near, RemoveFrame(42, KYR_DR_ERROR)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to remove a node because it is not found, dns: 42"));
}

// The server side of a session restore whose client initialisation is a hook of the test.
class CHookRestore : public IKyrSessionRestore
{
public:
    void RecordSent(const std::vector<char>&, const std::vector<int>&, int) override {}
    bool ShouldRestore(CKyrSocketContext&, const char*) override { return false; }
    bool Reconnect(CKyrSocketContext&, bool, int) override { return false; }
    void MoveHistoryTo(IKyrSessionRestore&) override {}
    bool InitRestoredClient(CKyrSocketContext& context) override { return m_onInit ? m_onInit(context) : true; }

    std::function<bool(CKyrSocketContext&)> m_onInit;
};

// A client restores its session on a new socket. A call sent to its node while that socket is still
// restoring gives up after a bounded wait instead of spinning for ever (here the restore itself sends,
// so the state could never change while it waited).
TEST_F(RootNodesTest, ASessionIsRestoredAndASendDuringTheRestoreIsBounded)
{
    m_container->CloseConnection();
    m_cfg.m_bAcceptRestoreSsn = true;
    m_cfg.m_fAcceptRestoreSsnTimeout = 100.0f;
    CKyrSmartPtr<CHookRestore> restore(new CHookRestore());
    m_container->m_restoreFactory = [restore](bool serverSide) -> CKyrSmartPtr<IKyrSessionRestore> {
        return serverSide ? restore.Get() : nullptr;
    };
    ASSERT_TRUE(m_container->Init(m_cfg));
    SPair old;
    ASSERT_EQ(Join(old), 1);
    CKyrSmartPtr<CKyrRouterNode> node = Nodes()->FindNode(1);
    // The connection is lost; the node waits for its client to come back.
    Contexts().CloseContext(old.near, KYR_DR_IO_ERROR);
    ASSERT_EQ(old.near->GetState(), SOCKST_WAIT_SSN_RESTORING);
    ASSERT_TRUE(Nodes()->FindNode(1));

    bool sent = true;
    restore->m_onInit = [&](CKyrSocketContext& context) {
        EXPECT_EQ(context.GetState(), SOCKST_SSN_RESTORING);
        sent = Nodes()->SendToNode(node, HelloCallWriter(9));
        return true;
    };
    SPair fresh = MakePair(false);
    const std::vector<char> request = WriteFrame([](CKyrSerializer::IDestination& writer) {
        return KyrWriteRestoreSsnPacket(SKyrWireCfg(), writer, 77, 0);
    });
    std::atomic<bool> done{false};
    bool restored = false;
    std::thread receiver([&] {
        restored = Receive(fresh.near, request);
        done = true;
    });
    while (!done.load()) {
        KyrTestEnv().AdvanceTime(1.0);
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_TRUE(restored);
    EXPECT_FALSE(sent);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Send request is dropped because the session was not restored in time."));
    EXPECT_EQ(node->GetTransport().Get(), fresh.near.Get());
    EXPECT_EQ(fresh.near->GetState(), SOCKST_READY_UNTRUSTED);
    EXPECT_EQ(old.near->GetState(), SOCKST_SSN_REPLACED);

    // An unknown session is refused.
    SPair stranger = MakePair(false);
    EXPECT_FALSE(Receive(stranger.near, WriteFrame([](CKyrSerializer::IDestination& writer) {
        return KyrWriteRestoreSsnPacket(SKyrWireCfg(), writer, 12345, 0);
    })));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to restore session because old socket is not found. SsnId: ***45"));
}

// A relay: its table has an upper socket; it asks its server for its clients' addresses.
class RelayNodesTest : public RouterFixture
{
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        InitContainer(false, 2, false);
        m_up = MakePair(true);
        Router()->SetServerSocket(m_up.near);
        CKyrSmartPtr<CKyrRouterNodes> table = m_container->CreateRouterNodes(m_up.near);
        ASSERT_TRUE(table->AddLocalNode(30, -1, 0));
        CKyrSmartPtr<CKyrRouterNode> server;
        ASSERT_TRUE(table->CreateNode(5, 5, -1, 0, m_up.near, nullptr, "server", server));
        ASSERT_TRUE(table->GetLocalNode()->SetParent(server) && server->AddChild(table->GetLocalNode()));
        server->CallInit();
        table->GetLocalNode()->CallInit();
        m_container->m_step->m_table = table;
        ASSERT_TRUE(Receive(m_up.near, AddUpperFrame(5, KYR_DNS_NONE, 5)));
        ASSERT_TRUE(Router()->IsReady());
    }

    // What the relay asked its server for.
    SKyrRouterPacketBody RelayedRequest()
    {
        auto frames = ReadFrames(m_up, 1);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? SKyrRouterPacketBody() : BodyOf(frames[0], KYR_PACK_INIT);
    }

    SPair m_up;
};

TEST_F(RelayNodesTest, RequestsAreRelayedAndAnsweredInOrder)
{
    SPair first = MakePair(false);
    SPair second = MakePair(false);
    ASSERT_TRUE(Receive(first.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 101)));
    ASSERT_TRUE(Receive(second.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 102)));
    SKyrRouterPacketBody relayed = RelayedRequest();
    EXPECT_EQ(relayed.m_int0, KYR_RPC_VERSION);
    EXPECT_EQ(relayed.m_int1, 4);
    EXPECT_EQ(relayed.m_int2, 30) << "the parent is the relay's own node";
    EXPECT_EQ(relayed.m_int64a, 101);
    EXPECT_EQ(relayed.m_text, first.near->GetPeerAddress());
    EXPECT_EQ(RelayedRequest().m_int64a, 102);

    // The server's replies match the requests in order.
    ASSERT_TRUE(Receive(m_up.near, InitReply(40, 30, 4, 555)));
    ASSERT_TRUE(Receive(m_up.near, InitReply(41, 30, 4, -1)));
    auto frames = ReadFrames(first, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(BodyOf(frames[0], KYR_PACK_ADD_UPPER).m_int0, 30);
    EXPECT_EQ(BodyOf(frames[0], KYR_PACK_ADD_UPPER).m_int2, 5);
    EXPECT_EQ(BodyOf(frames[1], KYR_PACK_ADD_UPPER).m_int0, 5);
    EXPECT_EQ(BodyOf(frames[2], KYR_PACK_INIT).m_int0, 40);
    EXPECT_EQ(BodyOf(frames[2], KYR_PACK_INIT).m_int64a, 555);
    EXPECT_EQ(Nodes()->FindNode(40)->GetTransport().Get(), first.near.Get());
    EXPECT_EQ(Nodes()->FindNode(40)->GetAccountId(), 555);
    EXPECT_EQ(Nodes()->FindNode(41)->GetTransport().Get(), second.near.Get());
    int upper = -1, clients = -1;
    Nodes()->GetClientNodeCount(upper, clients);
    EXPECT_EQ(upper, 1);
    EXPECT_EQ(clients, 2);
}

TEST_F(RelayNodesTest, ASessionIdIsRequiredExceptForSessionlessServerTypes)
{
    struct SCase
    {
        int nodeType;
        bool relayed;
    };
    for (const SCase& c : {SCase{4, false}, SCase{3, false}, SCase{2, true}, SCase{12, true}, SCase{16, true},
                           SCase{27, true}, SCase{33, true}}) {
        SCOPED_TRACE(c.nodeType);
        SPair pair = MakePair(false);
        EXPECT_EQ(Receive(pair.near, InitRequest(KYR_RPC_VERSION, c.nodeType, KYR_DNS_NONE, 0)), c.relayed);
        if (c.relayed) {
            EXPECT_EQ(RelayedRequest().m_int1, c.nodeType);
        }
    }
    EXPECT_EQ(KyrTestEnv().Capture().Count("Client is rejected because its session id is invalid"), 2);
    EXPECT_TRUE(NothingSent(m_up));
}

TEST_F(RelayNodesTest, RefusedAndUnexpectedReplies)
{
    // A reply without a pending request: logged at error level and the server told the address is gone.
    EXPECT_TRUE(Receive(m_up.near, InitReply(50, 30, 4, -1)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "A new generated dns is received from server but the list of requests is empty. Dns: 50, nodeType: 4"));
    auto frames = ReadFrames(m_up, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(BodyOf(frames[0], KYR_PACK_REMOVE).m_int0, 50);

    // The server refuses a direct client's address: the client is disconnected.
    SPair pair = MakePair(false);
    ASSERT_TRUE(Receive(pair.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 9)));
    RelayedRequest();
    EXPECT_TRUE(Receive(m_up.near, InitReply(KYR_DNS_NONE, KYR_DNS_NONE, 4, -1)));
    EXPECT_TRUE(pair.near->IsClosed());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Disconnect the socket because the only node has failed to initialize."));
}

TEST_F(RelayNodesTest, RemovingAnUpperNodeTellsTheDirectClients)
{
    SPair client = MakePair(false);
    ASSERT_TRUE(Receive(client.near, InitRequest(KYR_RPC_VERSION, 4, KYR_DNS_NONE, 9)));
    RelayedRequest();
    ASSERT_TRUE(Receive(m_up.near, InitReply(40, 30, 4, -1)));
    ASSERT_EQ(ReadFrames(client, 3).size(), 3u);

    // The server says its own node is gone: the relay removes it and tells its clients.
    EXPECT_TRUE(Receive(m_up.near, RemoveFrame(5, KYR_DR_ERROR)));
    EXPECT_FALSE(Nodes()->FindNode(5));
    EXPECT_FALSE(Nodes()->GetLocalNode()->GetParent());
    auto frames = ReadFrames(client, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(BodyOf(frames[0], KYR_PACK_REMOVE).m_int0, 5);
    // The server connection belonged to that node and went with it.
    EXPECT_TRUE(m_up.near->IsClosed());
    EXPECT_EQ(m_container->m_disconnections, std::vector<int>{KYR_DR_SERVER_NOTIFICATION});
}

} // namespace
