#pragma once
// CKyrTestRouterClient: the client side of the network tests' loopback exchanges: a net container that
// connects to 127.0.0.1, runs the test start-up step (CKyrTestInitStep) to get its node address and
// upper nodes, sends the sample upward interfaces through its server node and records the downward
// calls it receives.
//
// The test thread starts, drives and destroys it; the calls arrive on its I/O worker.

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "tests/Support/CKyrTestCallLog.h"
#include "tests/Support/KyrTestRpc.h"

class CKyrTestRouterClient : public CKyrNetContainer
{
public:
    // The server's node on the client; it carries the upward calls.
    class CServerNode : public CKyrRouterNode,
                        public CKyrRpc::CTestUp6<CServerNode, 0>,
                        public CKyrRpc::CTestUp7<CServerNode, 0>
    {
    public:
        CServerNode(CKyrRouterNodes* nodes, int nodeType, CKyrNetContainer* container);
        void BindTransport();
    };

    // Receives the downward interfaces and records each call.
    class CImpl : public CKyrRefTarget,
                  public CKyrRpc::CTestDown6<CServerNode, 1>,
                  public CKyrRpc::CTestDown7<CServerNode, 1>
    {
    public:
        explicit CImpl(CKyrTestRouterClient* client);
        bool Welcome(CServerNode* sender, std::wstring text) override;
        bool Count(CServerNode* sender, int64_t count) override;
        bool Answer(CServerNode* sender, std::string text) override;

    private:
        CKyrTestRouterClient* m_client;
    };

    class CHandler : public CKyrRpcHandler
    {
    public:
        CHandler(CKyrNetContainer* container, CImpl* impl) : CKyrRpcHandler(container), m_impl(impl) {}
        CKyrRpcOwner* GetRpcImpl(int classId) override;

    private:
        CKyrSmartPtr<CImpl> m_impl;
    };

    ~CKyrTestRouterClient() override;

    // Connects to the port with its own threads; cfg gives the switches, node type 4 ("Uc") and login
    // type 0 are set here.
    bool Start(int port, SKyrNetContainerCfg cfg);
    // The server's node (type "Us") once the router is ready and, when myDns is given, this side has that
    // address (null when it did not come in time).
    CKyrSmartPtr<CServerNode> WaitForServer(int myDns = -1, double seconds = 30.0);
    // True once the server connection was lost (OnDisconnected) the given number of times.
    bool WaitForDisconnections(int count, double seconds = 30.0);
    void OnDisconnected(int reason) override;
    // The local node's address (KYR_DNS_NONE before the router is ready).
    int GetMyDns();
    CKyrTestCallLog& Calls() { return m_calls; }

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;
    CKyrSmartPtr<CKyrInitRouter> CreateInitRouter(int loginType) override;

private:
    CKyrTestCallLog m_calls;
    CKyrTestCallLog m_disconnections;
};
