// The RPC owner of the generated interfaces and the RPC handler: executing a received call, its
// failures and their log levels, the default implementation, sending without a transport, the class
// width and per-call scrambling on the receiving side, transit calls.

#include <typeinfo>

#include "tests/KyrNetProtocol/Router/KyrRouterTestFixture.h"

namespace {

// A node class of its own, for the sender check of a call.
class COtherNode : public CKyrRouterNode
{
public:
    COtherNode() : CKyrRouterNode(nullptr, 5) {}
};

// Overrides nothing: every call meets the generated default.
class CBareUp6 : public CKyrRefTarget, public CKyrRpc::CTestUp6<CKyrRouterNode, 1>
{
};

class CStrictUp6 : public CKyrRefTarget, public CKyrRpc::CTestUp6<COtherNode, 1>
{
public:
    bool Hello(COtherNode* sender, int number, std::string text) override { return true; }
};

CKyrSmartPtr<CKyrRouterNode> Node(int type, int dns)
{
    CKyrSmartPtr<CKyrRouterNode> node(new CKyrRouterNode(nullptr, type));
    node->SetDns(dns);
    return node;
}

// A reader over a copy of the bytes, limited to them as the node table limits one call.
struct SCallReader
{
    explicit SCallReader(std::vector<char> bytes) : data(std::move(bytes)), reader(data.data(), static_cast<int>(data.size()))
    {
        reader.SetBlockLimit(static_cast<int>(data.size()));
    }
    std::vector<char> data;
    CKyrSerMemReaderStatic reader;
};

// The level of the first line holding the fragment, -1 without one.
int LevelOf(const std::string& fragment)
{
    for (const auto& line : KyrTestEnv().Capture().Lines()) {
        if (line.text.find(fragment) != std::string::npos)
            return line.level;
    }
    return -1;
}

class RpcOwnerTest : public RouterFixture
{
protected:
    void SetUp() override
    {
        RouterFixture::SetUp();
        InitContainer(true);
    }
    CRecordingUp6& Impl() { return *Handler().m_impl; }
};

TEST_F(RpcOwnerTest, FailuresAreWarningsFromServersAndPlainLinesFromClientsAndPeers)
{
    struct SCase
    {
        int senderType;
        int level;
    };
    for (const SCase& c : {SCase{5, KYR_LOG_WARNING}, SCase{0, KYR_LOG_WARNING}, SCase{29, KYR_LOG_LINE},
                           SCase{30, KYR_LOG_LINE}, SCase{4, KYR_LOG_LINE}}) {
        SCOPED_TRACE(c.senderType);
        KyrTestEnv().Capture().Clear();
        CKyrSmartPtr<CKyrRouterNode> sender = Node(c.senderType, 7);

        SCallReader unknownProc(std::vector<char>{});
        EXPECT_FALSE(Impl().ExecRpcCall(3, sender, unknownProc.reader));
        EXPECT_EQ(LevelOf("RPC proc is not found. Class: 9, Proc: 3"), c.level);

        // The arguments of Hello followed by two bytes nobody reads.
        std::vector<char> call = HelloCall(1);
        call.erase(call.begin()); // the header is read by the handler, not the owner
        call.push_back(1);
        call.push_back(2);
        SCallReader leftover(call);
        EXPECT_FALSE(Impl().ExecRpcCall(0, sender, leftover.reader));
        EXPECT_EQ(LevelOf("There are unparsed data in RPC. Class: 9, Proc: 0, unparsed: 2"), c.level);
        EXPECT_TRUE(leftover.reader.HasError());
    }
    EXPECT_TRUE(Impl().m_calls.Calls().empty()) << "a call with bytes left over does not run";
}

TEST_F(RpcOwnerTest, CallObjectsAreClonedByProcId)
{
    EXPECT_FALSE(Impl().CreateCallEnv(3));
    EXPECT_FALSE(Impl().CreateCallEnv(-1));
    CKyrSmartPtr<CKyrRpcCallEnv> call = Impl().CreateCallEnv(2);
    ASSERT_TRUE(call);
    EXPECT_EQ(typeid(*call.Get()), typeid(CKyrRpc::CTestUp6<CKyrRouterNode, 1>::CImplCall_Records));
    EXPECT_NE(call.Get(), Impl().CreateCallEnv(2).Get());
}

TEST_F(RpcOwnerTest, WithoutAnImplementationEveryCallFails)
{
    CKyrSmartPtr<CBareUp6> bare(new CBareUp6());
    std::vector<char> args = HelloCall(4);
    args.erase(args.begin());
    SCallReader reader(args);
    EXPECT_FALSE(bare->ExecRpcCall(0, Node(5, 5), reader.reader));
    EXPECT_EQ(LevelOf("Default IMPL: Cannot find implementation of RPC function 'Hello' in class 'CTestUp6'!"), KYR_LOG_ERROR);
}

TEST_F(RpcOwnerTest, ASenderOfAnotherClassIsRefused)
{
    CKyrSmartPtr<CStrictUp6> strict(new CStrictUp6());
    std::vector<char> args = HelloCall(4);
    args.erase(args.begin());
    SCallReader first(args);
    EXPECT_FALSE(strict->ExecRpcCall(0, Node(5, 5), first.reader));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to cast sender node. sender: Us5, expected type: class "));
    CKyrSmartPtr<COtherNode> other(new COtherNode());
    SCallReader second(args);
    EXPECT_TRUE(strict->ExecRpcCall(0, other, second.reader));
}

TEST_F(RpcOwnerTest, ASenderWithoutTransportSendsNothing)
{
    CKyrRpc::CTestUp6<CKyrRouterNode, 0> sender(m_container);
    EXPECT_FALSE(sender.SendHello(1, "no one"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("There is no RPC Transport to do remote call 'CTestUp6::Hello'."));
    CKyrSmartPtr<CKyrRouterNode> gone = Node(5, 5);
    sender.SetRpcTransport(gone);
    gone = nullptr;
    EXPECT_FALSE(sender.SendHello(1, "gone"));
}

class RpcHandlerTest : public RouterFixture
{
protected:
    void Start(bool scramble)
    {
        m_cfg.m_scrambleRpcCalls = scramble;
        InitContainer(true);
    }
};

TEST_F(RpcHandlerTest, UnknownClassesAreRefusedAndSkippedOnlyWithTheSkipFlag)
{
    Start(false);
    // Class 10 has no implementation here.
    const std::vector<char> unknown = RpcCall(10, 1, {0x08}, true);
    for (int type : {5, 30}) {
        SCOPED_TRACE(type);
        KyrTestEnv().Capture().Clear();
        SCallReader refused(unknown);
        EXPECT_FALSE(Handler().ProcessReceivedCall(Node(type, 5), refused.reader, false));
        EXPECT_EQ(LevelOf("Failed to execute RPC because class is unknown. Class: 10"),
                  type == 5 ? KYR_LOG_WARNING : KYR_LOG_LINE);
    }
    SCallReader skipped(unknown);
    EXPECT_TRUE(Handler().ProcessReceivedCall(Node(5, 5), skipped.reader, true));
    EXPECT_FALSE(skipped.reader.IsBlockLimitSet()) << "the rest of the call was skipped";
    // A header that does not read: refused, or skipped with the flag.
    const std::vector<char> badClass = {0x04}; // class 4 is unknown to the header table
    SCallReader badRefused(badClass);
    EXPECT_FALSE(Handler().ProcessReceivedCall(Node(5, 5), badRefused.reader, false));
    SCallReader badSkipped(badClass);
    EXPECT_TRUE(Handler().ProcessReceivedCall(Node(5, 5), badSkipped.reader, true));
}

// A 7-bit call read by a container that reads 6-bit class ids names another class.
TEST_F(RpcHandlerTest, TheClassWidthMustMatchOnBothEnds)
{
    Start(false);
    SCallReader sevenBit(RpcCall(75, 0, {0x00}, false));
    EXPECT_FALSE(Handler().ProcessReceivedCall(Node(5, 5), sevenBit.reader, false));
    EXPECT_TRUE(Handler().m_impl->m_calls.Calls().empty());
    SCallReader sixBit(HelloCall(1));
    EXPECT_TRUE(Handler().ProcessReceivedCall(Node(5, 5), sixBit.reader, false));
    EXPECT_EQ(Handler().m_impl->m_calls.Calls().size(), 1u);
}

TEST_F(RpcHandlerTest, CallsAreUnscrambledOnlyWithoutTheSkipFlag)
{
    Start(true);
    CKyrSmartPtr<CKyrRouterNode> client = Node(4, 0x0102);
    SCallReader first(HelloCall(1, "a", client->CalcCallCheckByte(1)));
    EXPECT_TRUE(Handler().ProcessReceivedCall(client, first.reader, false));
    SCallReader second(HelloCall(2, "b", client->CalcCallCheckByte(2)));
    EXPECT_TRUE(Handler().ProcessReceivedCall(client, second.reader, false));
    // From the server the bytes are taken as they are, and the client's count is not touched.
    SCallReader plain(HelloCall(3, "c"));
    EXPECT_TRUE(Handler().ProcessReceivedCall(client, plain.reader, true));
    SCallReader third(HelloCall(4, "d", client->CalcCallCheckByte(3)));
    EXPECT_TRUE(Handler().ProcessReceivedCall(client, third.reader, false));
    EXPECT_EQ(Handler().m_impl->m_calls.Calls(), (std::vector<std::string>{"Hello(1,a) from Uc258", "Hello(2,b) from Uc258",
                                                                            "Hello(3,c) from Uc258", "Hello(4,d) from Uc258"}));
}

TEST_F(RpcHandlerTest, TheBaseHandlerRefusesTransitCalls)
{
    Start(false);
    CKyrRpcHandler base(m_container);
    std::vector<char> call = HelloCall(1);
    CKyrSerMemReaderStatic reader(call.data(), static_cast<int>(call.size()));
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr);
    EXPECT_FALSE(base.CheckTransitCall(serializer, Node(4, 3), Node(5, 5)));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Default implementation blocked transit RPC, class: 9, proc: 0"));
    EXPECT_EQ(base.GetRpcImpl(9), nullptr);
}

} // namespace
