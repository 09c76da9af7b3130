// The upper-node initialisation step: the address request, the chain of announced upper nodes built
// into the node table up to the top (marked with 0 or 0x3fffffff), and the chains it refuses.

#include "KyrNetProtocol/Router/CKyrInitUpperNodes.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "tests/KyrNetProtocol/Startup/KyrStartupTestUtil.h"

namespace {

class UpperNodesTest : public StartupFixture
{
protected:
    void SetUp() override
    {
        StartupFixture::SetUp();
        m_cfg.m_iSessionId = 55;
        StartClient(0);
    }

    // Feeds the announcements and the Init reply (address 7, account 99) on a new connection.
    bool Initialize(const std::vector<SKyrUpperNode>& uppers, int parentDns, int myDns = 7)
    {
        SPair up = Connect();
        for (const SKyrUpperNode& upper : uppers) {
            if (!Receive(up.near, AddUpperFrame(upper.m_dns, upper.m_parentDns, upper.m_nodeType)))
                return false;
        }
        return Receive(up.near, InitReply(myDns, parentDns, KYR_NODE_TYPE_UC, 99));
    }

    // "Uc7 <- Us20 <- ..." from the local node up, or "" without a table.
    std::string Chain()
    {
        CKyrSmartPtr<CKyrRouterNodes> nodes = Nodes();
        if (!nodes)
            return "";
        std::string chain;
        for (CKyrSmartPtr<CKyrRouterNode> node = nodes->GetLocalNode(); node; node = node->GetParent()) {
            chain += (chain.empty() ? "" : " <- ") + node->GetLogName();
            if (!node->IsInitialized())
                chain += "(not started)";
        }
        return chain;
    }
};

TEST_F(UpperNodesTest, StartAsksForThisNodesAddressWithTheSessionId)
{
    SPair up = Connect();
    auto frames = ReadFrames(up, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].log.rfind("[Init", 0), 0u);
    SKyrRouterPacketBody body = BodyOf(frames[0], KYR_PACK_INIT);
    EXPECT_EQ(body.m_int0, KYR_RPC_VERSION);
    EXPECT_EQ(body.m_int1, KYR_NODE_TYPE_UC);
    EXPECT_EQ(body.m_int2, KYR_DNS_NONE);
    EXPECT_EQ(body.m_int64a, 55);
    EXPECT_EQ(body.m_text, "");
}

// Three upper nodes announced out of order; the top is marked either way servers mark it.
TEST_F(UpperNodesTest, TheChainIsBuiltUpToTheTopAndStartedFromTheLocalNode)
{
    for (int top : {KYR_DNS_NONE, 0}) {
        SCOPED_TRACE(top);
        ASSERT_TRUE(Initialize({{22, top, 1}, {20, 21, KYR_NODE_TYPE_US}, {21, 22, KYR_NODE_TYPE_GM}}, 20));
        EXPECT_TRUE(Router()->IsReady());
        EXPECT_EQ(Chain(), "Uc7 <- Us20 <- Gm21 <- Rc22");
        EXPECT_EQ(Nodes()->GetNodeCount(), 4);
        EXPECT_EQ(Nodes()->GetLocalNode()->GetAccountId(), 99);
        // Every upper node is reached through the server socket, which belongs to the direct parent.
        CKyrSmartPtr<CKyrRouterNode> rc = Nodes()->FindNode(22);
        ASSERT_TRUE(rc);
        EXPECT_TRUE(Nodes()->IsUpperSocket(rc->GetTransport()));
        EXPECT_EQ(Nodes()->GetUpperSocket()->GetRouterNode().Get(), static_cast<IKyrTransportNode*>(Nodes()->FindNode(20).Get()));
    }
}

TEST_F(UpperNodesTest, AParentOfZeroOrNoneLeavesTheLocalNodeAlone)
{
    for (int parent : {0, KYR_DNS_NONE}) {
        SCOPED_TRACE(parent);
        ASSERT_TRUE(Initialize({{20, KYR_DNS_NONE, KYR_NODE_TYPE_US}}, parent));
        EXPECT_EQ(Chain(), "Uc7");
        EXPECT_EQ(Nodes()->GetNodeCount(), 1);
    }
}

TEST_F(UpperNodesTest, RefusedRepliesAndBrokenChainsLeaveNoNodeTable)
{
    const struct
    {
        const char* name;
        std::vector<SKyrUpperNode> uppers;
        int parentDns;
        int myDns;
        const char* line;
    } cases[] = {
        {"refusal", {{20, KYR_DNS_NONE, 5}}, 20, KYR_DNS_NONE, "Server has refused to give me a dns, myDns: 1073741823"},
        {"missing parent", {{20, KYR_DNS_NONE, 5}}, 30, 7, "My parent is not found in upper nodes, parentDns: 30"},
        {"missing grandparent", {{20, 31, 5}}, 20, 7, "Failed to find a parent of one of upper nodes, parentDns: 31"},
        {"loop", {{20, 21, 5}, {21, 20, 0}}, 20, 7, "Upper nodes form a loop, dns: 20, myDns: 7"},
        {"node is its own parent", {{20, 20, 5}}, 20, 7, "Upper nodes form a loop, dns: 20, myDns: 7"},
        {"chain names this node", {{20, 7, 5}, {7, KYR_DNS_NONE, 0}}, 20, 7, "Upper nodes form a loop, dns: 7, myDns: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Initialize(c.uppers, c.parentDns, c.myDns));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        EXPECT_FALSE(Router()->IsReady());
    }
}

// The system's trees are a few levels deep: sixteen records are taken, one more (even a repeat)
// closes the connection before anything is built, so a server cannot make the table grow.
TEST_F(UpperNodesTest, SixteenUpperNodesAreTakenAndASeventeenthRecordClosesTheConnection)
{
    std::vector<SKyrUpperNode> chain;
    for (int i = 0; i < CKyrInitUpperNodes::MAX_UPPER_NODES; ++i)
        chain.push_back({20 + i, i + 1 < CKyrInitUpperNodes::MAX_UPPER_NODES ? 21 + i : KYR_DNS_NONE, 5});
    ASSERT_TRUE(Initialize(chain, 20));
    EXPECT_EQ(Nodes()->GetNodeCount(), 17);
    chain.push_back(chain.front());
    EXPECT_FALSE(Initialize(chain, 20));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Server announces more than 16 upper nodes, the connection is closed"), 1);
    EXPECT_FALSE(Router()->IsReady());
}

TEST_F(UpperNodesTest, AnyOtherPacketIsRefused)
{
    SPair up = Connect();
    EXPECT_FALSE(Receive(up.near, ControlFrame(KYR_PACK_AUTH_ERROR, 1)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unexpected type of packet during initialization: [AuthError"));
    EXPECT_FALSE(Router()->IsReady());
}

} // namespace
