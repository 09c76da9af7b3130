#pragma once
// CKyrTestRouterClient: the client side of the network tests' loopback exchanges: a net container that
// connects to 127.0.0.1 and runs the real start-up step of its login kind (upper-node initialisation,
// login or old-client update), sends the sample upward interfaces through its server node and records
// the downward calls it receives, the outcome of a login and the update lists it gets.
//
// The test thread starts, drives and destroys it; the calls and results arrive on its I/O worker.

#include <condition_variable>
#include <mutex>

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

    // What a login step reported.
    struct SLoginResult
    {
        bool m_succeeded = false;
        int m_status = -1;
        int64_t m_sessionId = 0;
        std::vector<char> m_value1;
        std::vector<char> m_value2;
        std::string m_usHost;
        int m_usPort = 0;
        std::vector<char> m_bytes;
        std::vector<SKyrSecurityListRecord> m_list;
    };

    ~CKyrTestRouterClient() override;

    // Connects to the port with its own threads; cfg gives the login kind with its credentials and the
    // switches; node type 4 ("Uc"), the address and one worker are set here.
    bool Start(int port, SKyrNetContainerCfg cfg);
    // The server's node (type "Us") once the router is ready and, when myDns is given, this side has that
    // address (null when it did not come in time).
    CKyrSmartPtr<CServerNode> WaitForServer(int myDns = -1, double seconds = 30.0);
    // True once the server connection was lost (OnDisconnected) the given number of times.
    bool WaitForDisconnections(int count, double seconds = 30.0);
    // The first login result (false when none came in time).
    bool WaitForLogin(SLoginResult& result, double seconds = 30.0);
    // The update lists received, one line each: "name:size;name:size;".
    CKyrTestCallLog& Updates() { return m_updates; }
    // The local node's address (KYR_DNS_NONE before the router is ready).
    int GetMyDns();
    CKyrTestCallLog& Calls() { return m_calls; }

    void OnDisconnected(int reason) override;
    void OnLoginSucceeded(int64_t sessionId, const std::vector<char>& value1, const std::vector<char>& value2,
                          const std::string& usHost, int usPort, const std::vector<char>& bytes,
                          const std::vector<SKyrSecurityListRecord>& list) override;
    void OnLoginFailed(int status, const std::string& usHost, int usPort, const std::vector<char>& bytes,
                       const std::vector<SKyrSecurityListRecord>& list) override;
    void OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items) override;

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;

private:
    void AddLogin(const SLoginResult& result);

    CKyrTestCallLog m_calls;
    CKyrTestCallLog m_disconnections;
    CKyrTestCallLog m_updates;
    std::mutex m_mutex;
    std::condition_variable m_loginCame;
    std::vector<SLoginResult> m_logins;
};
