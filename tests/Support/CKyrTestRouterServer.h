#pragma once
// CKyrTestRouterServer: the loopback server of the network tests. A listening net container on a free
// port of 127.0.0.1, with its own threads, whose root node table grants node addresses to the clients
// that connect; it receives the sample upward interfaces (KyrTestRpc.h) and records each call, and it
// sends the downward ones to a client node, one by one or collected into an RpcBatch or a zipped
// RpcBatch, as a real server does.
//
// The test thread starts, drives and destroys it; the calls arrive on its I/O workers.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "tests/Support/CKyrTestCallLog.h"
#include "tests/Support/KyrTestRpc.h"

class CKyrTestRouterServer : public CKyrNetContainer
{
public:
    // A client's node on the server; it carries the downward calls.
    class CClientNode : public CKyrRouterNode,
                        public CKyrRpc::CTestDown6<CClientNode, 0>,
                        public CKyrRpc::CTestDown7<CClientNode, 0>
    {
    public:
        CClientNode(CKyrRouterNodes* nodes, int nodeType, CKyrTestRouterServer* server);
        void BindTransport();

        // While a batch is open, the calls sent on this node are collected instead of sent.
        bool SendRpc(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet) override;
        void OnInitialized() override;
        void BeginBatch();
        std::vector<std::vector<char>> EndBatch();

    private:
        CKyrTestRouterServer* m_server;
        std::mutex m_mutex;
        bool m_batching = false;
        std::vector<std::vector<char>> m_batch;
    };

    // Receives the upward interfaces and records each call.
    class CImpl : public CKyrRefTarget,
                  public CKyrRpc::CTestUp6<CClientNode, 1>,
                  public CKyrRpc::CTestUp7<CClientNode, 1>
    {
    public:
        explicit CImpl(CKyrTestRouterServer* server);
        bool Hello(CClientNode* sender, int number, std::string text) override;
        bool Blob(CClientNode* sender, std::vector<char> bytes) override;
        bool Records(CClientNode* sender, std::list<CKyrSmartPtr<CKyrTestRecord>> records, bool flag) override;
        bool Text(CClientNode* sender, std::wstring text) override;
        bool Record(CClientNode* sender, CKyrTestRecord record) override;

    private:
        CKyrTestRouterServer* m_server;
    };

    class CHandler : public CKyrRpcHandler
    {
    public:
        CHandler(CKyrNetContainer* container, CImpl* impl) : CKyrRpcHandler(container), m_impl(impl) {}
        CKyrRpcOwner* GetRpcImpl(int classId) override;

    private:
        CKyrSmartPtr<CImpl> m_impl;
    };

    CKyrTestRouterServer();
    ~CKyrTestRouterServer() override;

    // Listens on a free port with its own threads. cfg gives the switches (class width, scrambling);
    // node type, port, acceptor and worker counts are set here.
    bool Start(SKyrNetContainerCfg cfg);
    int GetPort() const { return m_port; }
    CKyrTestCallLog& Calls() { return m_calls; }
    // The client node with the address once it is initialised (null when it did not come in time).
    CKyrSmartPtr<CClientNode> WaitForClient(int dns, double seconds = 30.0);
    // Sends what calls() sends on the node as one RpcBatch or zipped RpcBatch.
    bool SendBatch(CClientNode* node, bool zipped, const std::function<void(CClientNode&)>& calls);

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;

private:
    void OnClientReady();

    int m_port = 0;
    CKyrTestCallLog m_calls;
    std::mutex m_mutex;
    std::condition_variable m_clientReady;
};
