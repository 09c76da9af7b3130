// The socket context: its states and time-outs, flow control (sends in flight, the postponed queue),
// completions, references held by posted operations, and the session hand-over.

#include <thread>

#include "tests/KyrNetProtocol/Transport/KyrTransportTestFixture.h"

namespace {

using ContextStateTest = TransportTest;

TEST_F(ContextStateTest, NodeTypesDecideTrustAndFinalStatesRefuseChanges)
{
    struct SCase
    {
        int nodeType;
        int expected;
    };
    const SCase cases[] = {{29, SOCKST_READY_UNTRUSTED}, {34, SOCKST_READY_TRUSTED}, {4, SOCKST_READY_UNTRUSTED},
                           {35, SOCKST_READY_UNTRUSTED}, {0, SOCKST_READY_TRUSTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nodeType);
        Connect();
        m_server->SetRequestedDns();
        EXPECT_EQ(m_server->GetState(), SOCKST_REQUESTED_DNS);
        EXPECT_TRUE(m_server->SetRouterNode(new CFakeNode(c.nodeType)));
        EXPECT_EQ(m_server->GetState(), c.expected);
    }

    // A trusted client asking again changes nothing and logs no change.
    Connect();
    m_server->SetRequestedDns();
    CKyrSmartPtr<CFakeNode> node(new CFakeNode(0));
    ASSERT_TRUE(m_server->SetRouterNode(node));
    int changes = KyrTestEnv().Capture().Count("Change state: ");
    m_server->SetRequestedDns();
    EXPECT_EQ(KyrTestEnv().Capture().Count("Change state: "), changes);
    EXPECT_EQ(m_server->GetRouterNode().Get(), node.Get());

    // A broken client is final: a later node time-out is refused.
    m_server->SetProtocolIsCorrupted();
    EXPECT_EQ(m_server->GetState(), SOCKST_CORRUPTED_PROTOCOL_CL);
    m_server->SetNodeTimeout();
    EXPECT_EQ(m_server->GetState(), SOCKST_CORRUPTED_PROTOCOL_CL);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "SetState() is ignored because client is in final state. curSt: CORRUPTED_PROTOCOL_CL, requestedSt: "
        "DELAYED_DISCONNECTION"));

    // Our own connection breaking its protocol is the server side's fault.
    m_client->SetProtocolIsCorrupted();
    EXPECT_EQ(m_client->GetState(), SOCKST_CORRUPTED_PROTOCOL_SV);

    // No node for a closed context.
    bool wasClosed = false;
    bool waitRestore = false;
    m_client->Close(KYR_DR_ERROR, wasClosed, waitRestore);
    EXPECT_FALSE(m_client->SetRouterNode(node));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("SetRouterNode() failed because the socket is not valid"));
}

TEST_F(ContextStateTest, StateTimeOutsAskTheContainerToCloseOnlyAfterTheirLimit)
{
    struct SCase
    {
        int state;
        double limit;
    };
    // A serving side that bounds the time of a connection without a node (as a peer server does).
    m_owner.m_cfg.m_fUnadmittedTimeout = 10.0f;
    m_owner.m_cfg.m_fNetSockTimeoutRecv = 0.0f; // keeps the receive time-out out of the way
    for (const auto& c : {SCase{SOCKST_NEW, 10.0}, SCase{SOCKST_REQUESTED_DNS, 180.0},
                          SCase{SOCKST_DELAYED_DISCONNECTION, 30.0}}) {
        SCOPED_TRACE(KyrGetSocketStateName(c.state));
        // Each limit counts from the state's start: for an accepted connection that has asked for
        // nothing yet, from its accept, however long the acceptor had waited for it.
        Connect(2 * c.limit);
        ASSERT_TRUE(Contexts().InsertContext(m_server));
        if (c.state != SOCKST_NEW)
            m_server->SetRequestedDns();
        if (c.state == SOCKST_DELAYED_DISCONNECTION)
            m_server->SetNodeTimeout();
        ASSERT_EQ(m_server->GetState(), c.state);
        bool close = true;
        int reason = -1;
        KyrTestEnv().AdvanceTime(c.limit);
        EXPECT_FALSE(m_server->IsTimeToErase(close, reason));
        EXPECT_FALSE(close) << "an elapsed time equal to the limit is not yet a time-out";
        KyrTestEnv().AdvanceTime(0.5);
        EXPECT_FALSE(m_server->IsTimeToErase(close, reason));
        EXPECT_TRUE(close);
        EXPECT_EQ(reason, KYR_DR_STATE_TIMEOUT);
    }
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("State timed out. elapsed: 10.50, sock: <sock #"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("State timed out. elapsed: 180.50"));

    // A broken server connection goes at once.
    Connect();
    m_client->SetProtocolIsCorrupted();
    bool close = false;
    int reason = 0;
    EXPECT_FALSE(m_client->IsTimeToErase(close, reason));
    EXPECT_TRUE(close);
    EXPECT_EQ(reason, KYR_DR_STATE_TIMEOUT);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Immediate disconnection, sock: <sock #"));
}

TEST_F(ContextStateTest, IoTimeOutsKeepAliveAndEraseTiming)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    bool close = false;
    int reason = 0;
    // A client's posted receive times out after the socket receive limit (60 s by default)...
    KyrTestEnv().AdvanceTime(60.0);
    EXPECT_FALSE(m_server->IsTimeToErase(close, reason));
    EXPECT_FALSE(close);
    KyrTestEnv().AdvanceTime(0.5);
    m_server->IsTimeToErase(close, reason);
    EXPECT_TRUE(close);
    EXPECT_EQ(reason, KYR_DR_IO_TIMEOUT);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Receive operation has timed out. <sock #"));

    // ...and with a node, after the limit of its node type.
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    m_owner.m_cfg.m_recvTimeoutByNodeType[29] = 5.0f;
    m_server->SetRequestedDns();
    CKyrSmartPtr<CFakeNode> node(new CFakeNode(29));
    m_server->SetRouterNode(node);
    KyrTestEnv().AdvanceTime(5.5);
    m_server->IsTimeToErase(close, reason);
    EXPECT_TRUE(close);
    EXPECT_EQ(reason, KYR_DR_IO_TIMEOUT);

    // Our server connection: a send in flight for longer than the send limit times out; keep-alive is
    // due once the pause has passed since the last send.
    m_owner.m_cfg.m_fKeepAlivePause = 5.0f;
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    EXPECT_FALSE(m_client->IsTimeForKeepAlive()) << "nothing was sent yet";
    ASSERT_TRUE(SendBlock(m_client, 10));
    KyrTestEnv().AdvanceTime(5.5);
    EXPECT_TRUE(m_client->IsTimeForKeepAlive());
    KyrTestEnv().AdvanceTime(55.0);
    m_client->IsTimeToErase(close, reason);
    EXPECT_TRUE(close);
    EXPECT_EQ(reason, KYR_DR_IO_TIMEOUT);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Send operation has timed out. <sock #"));

    // A closed context is erased no earlier than 10 s after its close.
    Contexts().CloseContext(m_client, KYR_DR_IO_TIMEOUT);
    KyrTestEnv().AdvanceTime(9.5);
    EXPECT_FALSE(m_client->IsTimeToErase(close, reason));
    KyrTestEnv().AdvanceTime(0.5);
    EXPECT_TRUE(m_client->IsTimeToErase(close, reason));
}

// A client's lost session waits for a restore only where the configuration accepts restores.
TEST_F(ContextStateTest, AClosedUntrustedClientWaitsForItsRestoreAndASecondCloseFinishesIt)
{
    m_owner.m_cfg.m_bAcceptRestoreSsn = true;
    m_owner.m_cfg.m_fAcceptRestoreSsnTimeout = 20.0f;
    Connect();
    m_server->SetRequestedDns();
    CKyrSmartPtr<CFakeNode> node(new CFakeNode(29));
    m_server->SetRouterNode(node);
    bool wasClosed = true;
    bool waitRestore = false;
    m_server->Close(KYR_DR_IO_ERROR, wasClosed, waitRestore);
    EXPECT_FALSE(wasClosed);
    EXPECT_TRUE(waitRestore);
    EXPECT_EQ(m_server->GetState(), SOCKST_WAIT_SSN_RESTORING);
    // Its waiting time is the configured accept-side wait.
    bool close = false;
    int reason = 0;
    KyrTestEnv().AdvanceTime(20.5);
    EXPECT_FALSE(m_server->IsTimeToErase(close, reason));
    EXPECT_TRUE(close);
    EXPECT_EQ(reason, KYR_DR_STATE_TIMEOUT);
    // Closing it again for that time-out finishes the session: the caller tells the router.
    m_server->Close(KYR_DR_STATE_TIMEOUT, wasClosed, waitRestore);
    EXPECT_FALSE(wasClosed);
    EXPECT_FALSE(waitRestore);
    // Once its node is going away it may be erased.
    node->m_disconnecting.store(true);
    EXPECT_TRUE(m_server->IsTimeToErase(close, reason));
}

using FlowControlTest = TransportTest;

// Whether a new block goes out at once or waits behind the sends in flight: fewer than 6 sends in
// flight, and the bytes in flight divided by the new block's size (integer division) below 6.
TEST_F(FlowControlTest, InFlightLimitsDecideBetweenSendingAndPostponing)
{
    struct SCase
    {
        const char* name;
        std::vector<size_t> inFlight;
        size_t newBlock;
        bool postponed;
    };
    const SCase cases[] = {
        {"nothing in flight", {}, 1, false},
        {"five sends in flight", {10, 10, 10, 10, 10}, 10, false},
        {"six sends in flight", {10, 10, 10, 10, 10, 10}, 10, true},
        {"300 bytes in flight, 50 new: 300/50 = 6", {300}, 50, true},
        {"300 bytes in flight, 51 new: 300/51 = 5", {300}, 51, false},
        {"300 bytes in flight, 1000 new", {150, 150}, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        ASSERT_TRUE(Contexts().InsertContext(m_client));
        // Completions are not taken, so every send stays in flight.
        for (size_t size : c.inFlight)
            ASSERT_TRUE(SendBlock(m_client, size));
        ASSERT_EQ(m_client->GetSendsInFlight(), static_cast<int>(c.inFlight.size()));
        ASSERT_TRUE(SendBlock(m_client, c.newBlock));
        EXPECT_EQ(m_client->GetPostponedCount(), c.postponed ? 1 : 0);
        EXPECT_EQ(m_client->GetSendsInFlight(), static_cast<int>(c.inFlight.size()) + (c.postponed ? 0 : 1));
    }
}

TEST_F(FlowControlTest, PostponedBlocksLeaveAsOneSendInTheirOrderOnceTheSendsDrain)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    std::vector<char> expected;
    for (int i = 0; i < 6 + 40; ++i) {
        std::vector<char> data(static_cast<size_t>(1 + i % 7), static_cast<char>('A' + i % 26));
        expected.insert(expected.end(), data.begin(), data.end());
        ASSERT_TRUE(m_client->Send(data, {1}, 1, false, 0));
    }
    EXPECT_EQ(m_client->GetPostponedCount(), 40);
    // Three completions bring the sends in flight to 3: the queue goes out as one block.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Pump());
    EXPECT_EQ(m_client->GetPostponedCount(), 0);
    EXPECT_EQ(m_client->GetSendsInFlight(), 4);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Socket is marked as slow: <sock #"));
    while (m_client->GetSendsInFlight() > 0)
        ASSERT_TRUE(Pump());
    EXPECT_EQ(ReadServer(expected.size()), expected);
    CKyrSocketContext::SCounters counters = m_client->GetCounters();
    EXPECT_EQ(counters.bytesSent, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(counters.packetsSent, 46);
    EXPECT_EQ(counters.sendsCompleted, 7);
}

// The queue's log line comes at every 50 entries, counting the entry being added; the mark falls back
// 50 at a time once the queue is shorter than the mark minus 50.
TEST_F(FlowControlTest, PostponedQueueLogMarks)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(SendBlock(m_client, 10));
    for (int i = 0; i < 150; ++i)
        ASSERT_TRUE(SendBlock(m_client, 1));
    auto& log = KyrTestEnv().Capture();
    EXPECT_EQ(log.Count("Postponed data queue, size: "), 3);
    EXPECT_EQ(log.Count("Postponed data queue, size: 50,"), 1);
    EXPECT_EQ(log.Count("Postponed data queue, size: 100,"), 1);
    EXPECT_EQ(log.Count("Postponed data queue, size: 150,"), 1);

    while (m_client->GetSendsInFlight() > 0)
        ASSERT_TRUE(Pump());
    ASSERT_EQ(m_client->GetPostponedCount(), 0);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(SendBlock(m_client, 10));
    // Entry 1 takes the mark from 150 to 100, entry 2 to 50: entry 100 is logged again, 150 is not reached.
    for (int i = 0; i < 120; ++i)
        ASSERT_TRUE(SendBlock(m_client, 1));
    EXPECT_EQ(log.Count("Postponed data queue, size: "), 4);
    EXPECT_EQ(log.Count("Postponed data queue, size: 100,"), 2);
}

TEST_F(FlowControlTest, AFullQueueGivesTheConnectionUpOnlyWhenTheOldestSendIsOlderThan30s)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(SendBlock(m_client, 10));
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(SendBlock(m_client, 1));
    KyrTestEnv().AdvanceTime(30.0);
    EXPECT_TRUE(SendBlock(m_client, 1)) << "entry 2001 with the oldest send exactly 30 s old";
    EXPECT_EQ(m_client->GetPostponedCount(), 2001);
    EXPECT_TRUE(m_owner.Router().Closed().empty());

    KyrTestEnv().AdvanceTime(0.01);
    EXPECT_FALSE(SendBlock(m_client, 1));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Postponed data queue exceeded the limit, size: 2002, elapsed(s): 30.01"));
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].context, m_client.Get());
    EXPECT_EQ(closed[0].reason, KYR_DR_IO_ERROR);
    EXPECT_TRUE(m_client->IsClosed());
}

TEST_F(FlowControlTest, EmptyBlocksAreRefusedAndSendsAfterCloseFail)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(SendBlock(m_client, 300));
    std::vector<char> empty;
    EXPECT_FALSE(m_client->Send(empty, {1}, 1, false, 0));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!data.empty()"), 1);
    EXPECT_FALSE(m_client->Send("x", 0, {1}, 1));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nSize > 0"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("An empty block is not sent."), 2);
    EXPECT_EQ(m_client->GetSendsInFlight(), 1);

    Contexts().CloseContext(m_client, KYR_DR_ERROR);
    EXPECT_FALSE(SendBlock(m_client, 10));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Send is called after the socket context was closed."));
}

using CompletionTest = TransportTest;

TEST_F(CompletionTest, CompletionsReachTheRouterAndAnUnmatchedOneIsRejected)
{
    // A receive buffer of 0 bytes or less would make every receive read as the peer's close; such a
    // configuration gets the default size.
    m_owner.m_cfg.m_iNetReceiveBufferSize = -1;
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    std::vector<char> data = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE(m_client->Send(data, {7, 8}, 2, false, 0));
    ASSERT_TRUE(Pump()); // the send
    ASSERT_TRUE(Pump()); // the receive
    EXPECT_EQ(m_owner.Router().Received(m_server), (std::vector<char>{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(m_owner.Router().m_sendCompletedNodes, (std::vector<int>{7, 8}));

    OVERLAPPED foreign{};
    int opCode = -1;
    std::vector<int> nodes;
    int reason = 0;
    EXPECT_FALSE(m_client->OnIOOperation(&foreign, 4, opCode, nodes, reason));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!m_SentData.empty()"), 1);
    ASSERT_TRUE(SendBlock(m_client, 10));
    EXPECT_FALSE(m_client->OnIOOperation(&foreign, 10, opCode, nodes, reason));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Completed IO operation is not found in the list, sock: <sock #"));
}

TEST_F(CompletionTest, AZeroByteReceiveClosesTheContextWithIoError)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(m_server->GetSocket().Shutdown());
    ASSERT_TRUE(Pump());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("GetQueuedCompletionStatus() returned 0 bytes, pSock="));
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, KYR_DR_IO_ERROR);
    EXPECT_TRUE(m_owner.Router().Received(m_client).empty());
}

TEST_F(CompletionTest, AFailedRouterReadClosesByTheProtocolState)
{
    m_owner.Router().SetOnData([](CKyrSocketContext* context, std::vector<char>&) {
        if (context->GetState() == SOCKST_CONNECT)
            context->SetProtocolIsCorrupted();
        return false;
    });
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    ASSERT_TRUE(SendBlock(m_server, 3));
    ASSERT_TRUE(SendBlock(m_client, 3));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(Pump());
    auto closed = m_owner.Router().Closed();
    ASSERT_EQ(closed.size(), 2u);
    for (const auto& c : closed) {
        if (c.context == m_client.Get())
            EXPECT_EQ(c.reason, KYR_DR_PROTOCOL_CORRUPTED);
        else
            EXPECT_EQ(c.reason, KYR_DR_ERROR);
    }
}

// Each posted operation holds the context; closing its socket completes them as aborted, and taking
// those completions gives every reference back. The error text is logged once per context.
TEST_F(CompletionTest, ReferencesReturnToTheirBaselineAfterCloseAndAbort)
{
    Connect();
    int small = 16 * 1024;
    KyrSetSockOpt(m_server->GetSocketHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    KyrSetSockOpt(m_client->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    int baseline = m_client->RefTarg_NumRefs();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    // The container's new list and the posted receive.
    EXPECT_EQ(m_client->RefTarg_NumRefs(), baseline + 2);
    // Two sends that cannot leave (the server never reads).
    ASSERT_TRUE(SendBlock(m_client, 1024 * 1024));
    ASSERT_TRUE(SendBlock(m_client, 1024 * 1024));
    EXPECT_EQ(m_client->RefTarg_NumRefs(), baseline + 4);

    m_client->GetSocket().Close();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Pump());
    EXPECT_FALSE(Pump(0));
    EXPECT_EQ(m_client->RefTarg_NumRefs(), baseline + 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("GetQueuedCompletionStatus() failed: operation aborted"), 1);
    ASSERT_EQ(m_owner.Router().Closed().size(), 1u);
    EXPECT_EQ(m_owner.Router().Closed()[0].reason, KYR_DR_IO_ERROR);

    // Ten seconds after its close the check erases it.
    Contexts().CheckContexts(false);
    KyrTestEnv().AdvanceTime(10.0);
    Contexts().CheckContexts(false);
    EXPECT_EQ(m_client->RefTarg_NumRefs(), baseline);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Erase socket context, p: "));
}

TEST_F(CompletionTest, EmptyPacketsAndDrainedCompletions)
{
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_client));
    ASSERT_TRUE(Contexts().PostWakeUps(2));
    for (int i = 0; i < 2; ++i) {
        SKyrIOCompletion record;
        EXPECT_TRUE(Contexts().GetIOCP().GetCompletion(record, 0));
        EXPECT_EQ(record.overlapped, nullptr);
        EXPECT_FALSE(record.context);
    }
    EXPECT_EQ(KyrTestEnv().Capture().Count("GetQueuedCompletionStatus() received an empty event"), 2);

    // A replaced socket's completion is dropped with its reference; the wake-up goes back to the port.
    int refs = m_client->RefTarg_NumRefs();
    ASSERT_TRUE(SendBlock(m_client, 10));
    ASSERT_TRUE(Contexts().PostWakeUps(1));
    EXPECT_EQ(m_client->RefTarg_NumRefs(), refs + 1);
    ASSERT_TRUE(Contexts().GetIOCP().DrainCompletions(2));
    EXPECT_EQ(m_client->RefTarg_NumRefs(), refs);
    SKyrIOCompletion record;
    EXPECT_TRUE(Contexts().GetIOCP().GetCompletion(record, 0));
    EXPECT_EQ(record.overlapped, nullptr);
    EXPECT_EQ(KyrTestEnv().Capture().Count("GetQueuedCompletionStatus() received an empty event"), 3);
}

// A restore stand-in whose reply step can run a hook and fail.
class CFakeRestore : public IKyrSessionRestore
{
public:
    void RecordSent(const std::vector<char>&, const std::vector<int>&, int) override { ++m_recorded; }
    bool ShouldRestore(CKyrSocketContext&, const char*) override { return false; }
    bool Reconnect(CKyrSocketContext&, bool, int) override { return false; }
    void MoveHistoryTo(IKyrSessionRestore& target) override { static_cast<CFakeRestore&>(target).m_moved = true; }
    bool InitRestoredClient(CKyrSocketContext&) override
    {
        if (m_hook)
            m_hook();
        return m_initResult;
    }

    int m_recorded = 0;
    bool m_moved = false;
    bool m_initResult = true;
    std::function<void()> m_hook;
};

class HandOverTest : public TransportTest
{
protected:
    void SetUp() override
    {
        m_owner.m_cfg.m_bAcceptRestoreSsn = true;
        m_owner.m_restoreFactory = [this](bool) {
            CKyrSmartPtr<CFakeRestore> restore(new CFakeRestore());
            m_restores.push_back(restore);
            return CKyrSmartPtr<IKyrSessionRestore>(restore.Get());
        };
        TransportTest::SetUp();
    }

    // An untrusted client whose connection was lost: its session waits for a restore.
    void LoseUntrustedClient()
    {
        Connect();
        m_old = m_server;
        ASSERT_TRUE(Contexts().InsertContext(m_old));
        m_old->SetRequestedDns();
        m_old->SetRouterNode(m_node);
        Contexts().CloseContext(m_old, KYR_DR_IO_ERROR);
        ASSERT_EQ(m_old->GetState(), SOCKST_WAIT_SSN_RESTORING);
    }

    std::vector<CKyrSmartPtr<CFakeRestore>> m_restores;
    CKyrSmartPtr<CFakeNode> m_node{new CFakeNode(29)};
    CKyrSmartPtr<CKyrSocketContext> m_old;
};

TEST_F(HandOverTest, ANewConnectionTakesTheSessionAndSendsOnTheOldContextArriveOnIt)
{
    LoseUntrustedClient();
    // Sends while the session waits live on only in the history.
    ASSERT_TRUE(SendBlock(m_old, 5));
    EXPECT_EQ(m_old->GetSendsInFlight(), 0);

    Connect(); // the client's new connection
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    ASSERT_TRUE(m_server->AcceptRestoreSession(m_old));
    EXPECT_EQ(m_old->GetState(), SOCKST_SSN_REPLACED);
    EXPECT_EQ(m_server->GetState(), SOCKST_READY_UNTRUSTED);
    EXPECT_EQ(m_server->GetRouterNode().Get(), m_node.Get());
    EXPECT_EQ(m_node->m_transport.Get(), m_server.Get());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Client session is restored, sock: <sock #"));

    std::vector<char> data = {'a', 'b', 'c'};
    ASSERT_TRUE(m_old->Send(data, {1}, 1, false, 0));
    std::vector<char> got(3);
    int n = m_client->GetSocket().Receive(got.data(), 3);
    // The client's socket is non-blocking: wait for the bytes to arrive.
    while (n < 0) {
        std::this_thread::yield();
        n = m_client->GetSocket().Receive(got.data(), 3);
    }
    EXPECT_EQ(got, (std::vector<char>{'a', 'b', 'c'}));

    // The replaced context is erased without taking the node with it.
    bool close = false;
    int reason = 0;
    Contexts().CheckContexts(false);
    KyrTestEnv().AdvanceTime(10.0);
    Contexts().CheckContexts(false);
    EXPECT_TRUE(m_owner.Router().m_removed.empty());
    EXPECT_TRUE(m_old->IsTimeToErase(close, reason));
}

TEST_F(HandOverTest, ASendWaitsForARestoringSessionOnlyUntilTheRestoreTimeOut)
{
    m_owner.m_cfg.m_fRestoreSsnTimeout = 3.0f;
    LoseUntrustedClient();
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    // The reply step sends through the old context while the new one is still restoring.
    bool sent = true;
    std::atomic<bool> done{false};
    std::thread clock([&] {
        while (!done.load()) {
            KyrTestEnv().AdvanceTime(0.5);
            std::this_thread::yield();
        }
    });
    CFakeRestore* newRestore = static_cast<CFakeRestore*>(m_server->GetSessionRestore());
    newRestore->m_hook = [&] { sent = SendBlock(m_old, 4); };
    EXPECT_TRUE(m_server->AcceptRestoreSession(m_old));
    done.store(true);
    clock.join();
    EXPECT_FALSE(sent);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Session restore did not finish in time, send is dropped."));
    EXPECT_TRUE(newRestore->m_moved);
}

TEST_F(HandOverTest, ARestoreOfASessionThatIsNotWaitingFails)
{
    Connect();
    m_old = m_server;
    ASSERT_TRUE(Contexts().InsertContext(m_old));
    Connect();
    ASSERT_TRUE(Contexts().InsertContext(m_server));
    EXPECT_FALSE(m_server->AcceptRestoreSession(m_old));
    EXPECT_EQ(m_server->GetState(), SOCKST_SSN_FAILED);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Session cannot be restored because old socket state is unexpected."));
}

} // namespace
