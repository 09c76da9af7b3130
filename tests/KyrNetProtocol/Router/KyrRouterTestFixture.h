#pragma once
// The router tests' fixture: a net container that is initialised but not run, socket-context pairs
// connected over loopback (the near end belongs to the router under test, the far end stands for the
// peer), frames fed straight into a near end's receive buffer, and what a near end sent read back at
// the far end. Completions are never taken behind the test's back: nothing runs but the test thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "KyrNetProtocol/Router/CKyrInitRouter.h"
#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Router/CKyrRouterRootNodes.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/Support/CKyrTestCallLog.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/KyrTestRpc.h"

// Receives CTestUp6 from any node and records the calls; transit calls pass when allowed.
class CRecordingUp6 : public CKyrRefTarget, public CKyrRpc::CTestUp6<CKyrRouterNode, 1>
{
public:
    explicit CRecordingUp6(CKyrNetContainer* container) : CKyrRpc::CTestUp6<CKyrRouterNode, 1>(container) {}
    bool Hello(CKyrRouterNode* sender, int number, std::string text) override
    {
        m_calls.Add("Hello(" + std::to_string(number) + "," + text + ") from " + sender->GetLogName());
        return number >= 0;
    }
    CKyrTestCallLog m_calls;
};

class CRecordingHandler : public CKyrRpcHandler
{
public:
    explicit CRecordingHandler(CKyrNetContainer* container)
        : CKyrRpcHandler(container), m_impl(new CRecordingUp6(container))
    {
    }
    CKyrRpcOwner* GetRpcImpl(int classId) override { return classId == 9 ? m_impl.Get() : nullptr; }
    bool OnTransitRpc(CKyrRouterNode* sender, int classId, int proc, CKyrRouterNode* target) override
    {
        ++m_transitChecks;
        return m_allowTransit ? true : CKyrRpcHandler::OnTransitRpc(sender, classId, proc, target);
    }

    CKyrSmartPtr<CRecordingUp6> m_impl;
    bool m_allowTransit = false;
    int m_transitChecks = 0;
};

// A start-up step that installs a table the test prepared, on the first packet from the server.
class CPreparedStep : public CKyrInitRouter
{
public:
    bool Start(CKyrSocketContext* server) override { return m_startResult; }
    bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                  CKyrSmartPtr<CKyrRouterNodes>& nodes) override
    {
        ++m_packets;
        nodes = m_table;
        return m_packetResult;
    }

    CKyrSmartPtr<CKyrRouterNodes> m_table;
    bool m_startResult = true;
    bool m_packetResult = true;
    int m_packets = 0;
};

class CTestContainer : public CKyrNetContainer
{
public:
    ~CTestContainer() override { CloseConnection(); }
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override
    {
        m_handler = new CRecordingHandler(this);
        return m_handler.Get();
    }
    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override
    {
        if (m_failNodeTable)
            return nullptr;
        if (m_root)
            return new CKyrRouterRootNodes(upperSocket, this);
        return CKyrNetContainer::CreateRouterNodes(upperSocket);
    }
    CKyrSmartPtr<CKyrInitRouter> CreateInitRouter(int loginType) override
    {
        ++m_stepsMade;
        if (m_realSteps) {
            m_lastStep = CKyrNetContainer::CreateInitRouter(loginType);
            return m_lastStep;
        }
        return m_step.Get();
    }
    // What the start-up steps report, one line each.
    void OnLoginSucceeded(int64_t sessionId, const std::vector<char>&, const std::vector<char>&, const std::string& usHost,
                          int usPort, const std::vector<char>&, const std::vector<SKyrSecurityListRecord>&) override
    {
        m_results.push_back("LoginSucceeded(" + std::to_string(sessionId) + "," + usHost + ":" + std::to_string(usPort) + ")");
    }
    void OnLoginFailed(int status, const std::string& usHost, int usPort, const std::vector<char>&,
                       const std::vector<SKyrSecurityListRecord>& list) override
    {
        m_results.push_back("LoginFailed(" + std::to_string(status) + "," + usHost + ":" + std::to_string(usPort) + "," +
                            std::to_string(list.size()) + ")");
    }
    void OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items) override
    {
        m_results.push_back("UpdateReceived(" + std::to_string(items.size()) + ")");
    }
    void OnDisconnected(int reason) override { m_disconnections.push_back(reason); }
    CKyrSmartPtr<IKyrSessionRestore> CreateSessionRestore(bool serverSide) override
    {
        return m_restoreFactory ? m_restoreFactory(serverSide) : nullptr;
    }

    bool m_root = false;
    bool m_failNodeTable = false;
    // The container's own start-up steps instead of the prepared one.
    bool m_realSteps = false;
    CKyrSmartPtr<CKyrInitRouter> m_lastStep;
    std::vector<std::string> m_results;
    CKyrSmartPtr<CPreparedStep> m_step;
    int m_stepsMade = 0;
    CKyrSmartPtr<CRecordingHandler> m_handler;
    std::vector<int> m_disconnections;
    std::function<CKyrSmartPtr<IKyrSessionRestore>(bool)> m_restoreFactory;
};

// Two ends of one loopback connection, both contexts of the container under test.
struct SPair
{
    CKyrSmartPtr<CKyrSocketContext> near;
    CKyrSmartPtr<CKyrSocketContext> far;
};

class RouterFixture : public testing::Test
{
protected:
    void SetUp() override { KyrUseTestNetLog(); }

    void TearDown() override
    {
        if (HasFailure())
            KyrDumpCapturedLogOnRequest();
        m_pairs.clear();
        m_listening = nullptr;
        if (m_container)
            m_container->CloseConnection();
    }

    // The container under test: a listening root (its router is ready at once) or a client.
    void InitContainer(bool listening, int myNodeType = 5, bool root = true)
    {
        m_container = new CTestContainer();
        m_container->m_root = root;
        m_container->m_step = new CPreparedStep();
        m_cfg.m_iMyNodeType = myNodeType;
        m_cfg.m_strAddress = listening ? "" : "127.0.0.1";
        m_cfg.m_iPort = 1;
        m_cfg.m_shortRpcClassIds = true;
        ASSERT_TRUE(m_container->Init(m_cfg));
        m_listening = m_container->CreateSocketContext(SOCKST_ACCEPT);
        ASSERT_TRUE(m_listening->GetSocket().Bind("127.0.0.1", 0));
        ASSERT_TRUE(m_listening->GetSocket().Listen());
        sockaddr_in address{};
        int length = sizeof(address);
        KyrGetSockName(m_listening->GetSocketHandle(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    // A connected pair. upward: the near end is our connection to a server (CONNECT); otherwise it is
    // a connection accepted from a client (NEW; REQUESTED_DNS with requested, as after its Init request).
    SPair MakePair(bool upward, bool requested = false)
    {
        SPair pair;
        CKyrSmartPtr<CKyrSocketContext> connecting = m_container->CreateSocketContext(SOCKST_CONNECT);
        CKyrMtEvent abort(true);
        EXPECT_TRUE(connecting->Connect("127.0.0.1", m_port, abort, 5.0f));
        CKyrSmartPtr<CKyrSocketContext> accepted = m_container->CreateSocketContext(SOCKST_NEW);
        EXPECT_TRUE(accepted->Accept(*m_listening));
        pair.near = upward ? connecting : accepted;
        pair.far = upward ? accepted : connecting;
        if (!upward && requested)
            pair.near->SetRequestedDns();
        EXPECT_TRUE(Contexts().InsertContext(pair.near));
        m_pairs.push_back(pair);
        return pair;
    }

    CKyrContextContainer& Contexts() { return *m_container->GetContextContainer(); }
    CKyrSmartPtr<CKyrRouter> Router() { return m_container->GetRouter(); }
    CKyrSmartPtr<CKyrRouterNodes> Nodes() { return Router()->GetNodes(); }
    CRecordingHandler& Handler() { return *m_container->m_handler; }

    // Feeds bytes to the near end as if they had been received, and lets the router read them.
    bool Receive(CKyrSocketContext* near, const std::vector<char>& bytes)
    {
        near->GetRecvBuffer().AddData(bytes.data(), static_cast<int>(bytes.size()));
        return Router()->OnDataReceived(near);
    }

    // Takes every queued completion and dispatches it: completed sends make room for the next ones.
    void Pump()
    {
        for (;;) {
            SKyrIOCompletion record;
            record.ok = Contexts().GetIOCP().GetCompletion(record, 0);
            if (record.overlapped == nullptr)
                return;
            Contexts().ProcessIOCompletion(record);
        }
    }

    // Reads the next count frames that the near end of the pair sent (waits up to 10 s for them).
    std::vector<CKyrRecordingFrameHandler::SFrame> ReadFrames(const SPair& pair, size_t count)
    {
        Pump();
        CKyrRecordingFrameHandler& frames = m_received[pair.far.Get()];
        CKyrSerMemReaderDynamic& reader = m_readers[pair.far.Get()];
        CKyrTestSocketContext socket(SOCKST_CONNECT);
        socket.m_cfg.m_iNetPacketMaxSize = 0x100000;
        // A receive time-out bounds the wait for frames that never come (a failing test).
        timeval limit{10, 0};
        KyrSetSockOpt(pair.far->GetSocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        while (frames.m_frames.size() < count) {
            char buffer[4096];
            int n = pair.far->GetSocket().Receive(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            reader.AddData(buffer, n);
            KyrCutFrames(socket, socket.m_cfg, reader, frames);
        }
        std::vector<CKyrRecordingFrameHandler::SFrame> taken;
        const size_t n = std::min(count, frames.m_frames.size());
        taken.assign(frames.m_frames.begin(), frames.m_frames.begin() + static_cast<long>(n));
        frames.m_frames.erase(frames.m_frames.begin(), frames.m_frames.begin() + static_cast<long>(n));
        return taken;
    }

    // The next frame the near end sent is the keep-alive sent now: nothing else was sent before it.
    bool NothingSent(const SPair& pair)
    {
        if (pair.near->IsClosed())
            return true;
        Pump();
        KyrSendKeepAlive(*pair.near);
        auto frames = ReadFrames(pair, 1);
        return frames.size() == 1 && frames[0].log.rfind("[Alive", 0) == 0;
    }

    // A control packet's body as sent.
    static SKyrRouterPacketBody BodyOf(const CKyrRecordingFrameHandler::SFrame& frame, int packetType)
    {
        SKyrRouterPacketBody body;
        body.m_packetType = packetType;
        CKyrSerMemReaderStatic reader(frame.data.data(), static_cast<int>(frame.data.size()));
        CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr);
        KyrSerializeRouterPacketBody(body, serializer);
        return body;
    }

    // Frames of the router protocol.
    static std::vector<char> InitRequest(int rpcVersion, int nodeType, int parentDns, int64_t ssnId,
                                         const std::string& address = "")
    {
        return WriteFrame([&](CKyrSerializer::IDestination& writer) {
            return KyrWriteRequestDnsForChild(SKyrWireCfg(), writer, rpcVersion, nodeType, parentDns, ssnId, address);
        });
    }
    static std::vector<char> InitReply(int dns, int parentDns, int nodeType, int64_t accountId)
    {
        return WriteFrame([&](CKyrSerializer::IDestination& writer) {
            return KyrWriteReplyDns(SKyrWireCfg(), writer, dns, parentDns, nodeType, accountId);
        });
    }
    static std::vector<char> RemoveFrame(int dns, int reason)
    {
        return WriteFrame([&](CKyrSerializer::IDestination& writer) {
            return KyrWriteRemoveDnsPacket(SKyrWireCfg(), writer, dns, reason);
        });
    }
    static std::vector<char> AddUpperFrame(int dns, int parentDns, int nodeType)
    {
        return WriteFrame([&](CKyrSerializer::IDestination& writer) {
            return KyrWriteAddUpperPacket(SKyrWireCfg(), writer, dns, parentDns, nodeType);
        });
    }

    // A CTestUp6 Hello call (6-bit class 9, proc 0) as the RPC serializer writes it.
    static std::vector<char> HelloCall(int number, const std::string& text = "x", uint8_t xorKey = 0)
    {
        CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
        CKyrRpcOwner::CSerializerRpc serializer(nullptr, writer.Get(), true, nullptr);
        SKyrRpcCallHeader header;
        header.m_shortClassId = true;
        header.m_classId = 9;
        header.m_proc = 0;
        KyrSerializeRpcCallHeader(header, serializer);
        std::string copy = text;
        serializer.Serialize(number);
        serializer.Serialize(copy);
        if (xorKey != 0)
            writer->XorData(xorKey);
        return Bytes(*writer);
    }

    // The same call in a writer with the header space reserved, as a sender hands it to a node.
    static CKyrSmartPtr<CKyrSerMemWriterDynamic> HelloCallWriter(int number)
    {
        CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
        const std::vector<char> call = HelloCall(number);
        writer->Write(call.data(), static_cast<int>(call.size()));
        return writer;
    }

    CKyrSmartPtr<CTestContainer> m_container;
    SKyrNetContainerCfg m_cfg;
    CKyrSmartPtr<CKyrSocketContext> m_listening;
    int m_port = 0;
    std::vector<SPair> m_pairs;
    std::map<CKyrSocketContext*, CKyrRecordingFrameHandler> m_received;
    std::map<CKyrSocketContext*, CKyrSerMemReaderDynamic> m_readers;
};
