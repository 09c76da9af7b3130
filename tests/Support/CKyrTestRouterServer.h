#pragma once
// CKyrTestRouterServer: the loopback server of the network tests, built from the same stack as the
// client. A listening net container on a free port of 127.0.0.1, with its own threads, whose root node
// table grants node addresses to the clients that connect; above its own node ("Us") it announces a
// chain of upper nodes (by default one game-master node, "Gm"), at addresses from 1000 upwards, top
// first, so a client's walk up the chain ends at a node whose parent is 0x3fffffff.
//
// It serves every login kind on the same port:
//   - kinds 0 and 3: the node-address request (Init) of the router core;
//   - kind 1: its own server-side login states per connection (hello received, finished): AuthHello,
//     AuthHelloReply, AuthLogin checked against the account's password, then AuthLoginReply or one of
//     the error packets (unknown user, wrong password, banned, other update server);
//   - kind 2: UpdGet (of any version, including the 9 this client sends), answered with the update
//     list the test set (signed with a test RSA key by MakeUpdateReplyBody), optionally preceded by raw
//     bytes.
// A client whose node-address request carries a session with an account (SetSessionAccount) gets
// that account with its node address.
// It receives the sample upward interfaces (KyrTestRpc.h) and records each call, sends the downward
// ones to a client node, one by one or collected into an RpcBatch or a zipped RpcBatch, drops a
// client's connection on command (its session then waits for a restore when the configuration accepts
// restores), and can be made silent: it accepts connections and never answers.
//
// The login statuses are this server's own (the protocol leaves them to the server): see EStatus.
//
// The test thread starts, drives and destroys it; the calls arrive on its I/O workers.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrNetProtocol/Router/CKyrRouterRootNodes.h"
#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "tests/Support/CKyrTestCallLog.h"
#include "tests/Support/KyrTestRpc.h"

class CKyrTestRsaKey;

class CKyrTestRouterServer : public CKyrNetContainer
{
public:
    // The address of the top upper node; the chain goes on downwards with the next numbers, ending at
    // the server's own node.
    static const int FIRST_UPPER_DNS = 1000;

    // AuthError statuses of this server.
    enum EStatus : int {
        STATUS_UNKNOWN_USER = 1,
        STATUS_WRONG_PASSWORD = 2,
        STATUS_BANNED = 3,
        STATUS_OTHER_US = 4,
    };

    // One account of the login kind.
    struct SAccount
    {
        std::wstring m_password;
        // What a good login replies.
        int64_t m_sessionId = 1;
        std::vector<char> m_value1 = std::vector<char>(16, 'k');
        std::vector<char> m_value2 = std::vector<char>(16, 'v');
        std::string m_usHost = "127.0.0.1";
        int m_usPort = 1;
        std::vector<char> m_bytes;
        std::vector<SKyrSecurityListRecord> m_list;
        // A banned account gets AuthErrorBanned with this list instead.
        bool m_banned = false;
        std::vector<SKyrSecurityListRecord> m_banList;
        // An account served by another update server gets AuthErrorUs with its address.
        bool m_otherUs = false;
    };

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

    // The root table: the announced chain of upper nodes above the local node.
    class CNodes : public CKyrRouterRootNodes
    {
    public:
        CNodes(CKyrSocketContext* upperSocket, CKyrTestRouterServer* server);
        // The announced chain is no server of this one: it is unlinked before the local node goes.
        ~CNodes() override;
        bool AddLocalNode(int dns, int64_t accountId, int64_t ssnId) override;
        // A client of a session with an account (SetSessionAccount) gets its node with that account.
        bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                            CKyrRouterNode* parent) override;

    private:
        CKyrTestRouterServer* m_server;
    };

    // Takes the login and update dialogue off the connections that have no node yet, before the
    // router's own reading; a silent server reads and drops everything.
    class CRouter : public CKyrRouter
    {
    public:
        explicit CRouter(CKyrTestRouterServer* server) : CKyrRouter(server), m_server(server) {}
        bool OnDataReceived(CKyrSocketContext* context) override;
        void OnSocketClosed(CKyrSocketContext* context, int reason) override;

    private:
        CKyrTestRouterServer* m_server;
    };

    CKyrTestRouterServer();
    ~CKyrTestRouterServer() override;

    // ---- before Start ----
    // The node types of the upper chain, top first (default: one game-master node; empty: none).
    void SetUpperChain(const std::vector<int>& nodeTypes) { m_upperChain = nodeTypes; }
    void SetAccount(const std::wstring& userName, const SAccount& account);
    // The body of the UpdGetReply, and raw bytes sent in front of the reply.
    void SetUpdateReply(const std::vector<char>& body, const std::vector<char>& rawBefore = {});
    // The account that a client of the session gets with its node address (none: -1). May be set
    // while the server runs.
    void SetSessionAccount(int64_t sessionId, int64_t accountId);
    int64_t GetSessionAccount(int64_t sessionId);
    // Reads and drops whatever clients send, never answering (may be switched while it runs).
    void SetSilent(bool silent) { m_silent.store(silent); }

    // Listens on a free port with its own threads, and returns once the port accepts connections. cfg gives the switches (class width, scrambling,
    // accepting restores); node type, port, acceptor and worker counts are set here (one worker when
    // restores are accepted, so that a restore and the last frames of the lost connection are read in
    // order).
    bool Start(SKyrNetContainerCfg cfg);
    int GetPort() const { return m_port; }
    // The address of the server's own node.
    int GetMyDns() const { return FIRST_UPPER_DNS + static_cast<int>(m_upperChain.size()); }
    CKyrTestCallLog& Calls() { return m_calls; }
    // One line per read a silent server dropped ("<bytes> bytes").
    CKyrTestCallLog& SilentReads() { return m_silentReads; }
    // The client node with the address once it is initialised (null when it did not come in time).
    CKyrSmartPtr<CClientNode> WaitForClient(int dns, double seconds = 30.0);
    // Sends what calls() sends on the node as one RpcBatch or zipped RpcBatch.
    bool SendBatch(CClientNode* node, bool zipped, const std::function<void(CClientNode&)>& calls);
    // Closes the connection of the client node as an I/O error would: with restores accepted, the
    // session waits for the client to come back.
    bool DropClient(int dns);
    // How many connections asked for the update list / sent AuthHello.
    int GetUpdateRequests();
    int GetLoginRequests();

    // The body of an UpdGetReply for the list: signature (by key) | uncompressed size | zipped list.
    static std::vector<char> MakeUpdateReplyBody(const std::vector<std::pair<std::string, std::vector<char>>>& items,
                                                 const CKyrTestRsaKey& key);

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;
    CKyrSmartPtr<CKyrRouter> CreateRouter() override;

private:
    // The server-side login state of one connection.
    struct SLogin
    {
        enum : int { NEW = 0, HELLO_RECEIVED = 1, FINISHED = 2 };
        int m_state = NEW;
        std::wstring m_userName;
        std::vector<char> m_clientChallenge;
        std::vector<char> m_serverChallenge;
    };
    enum class EFrames { OTHER, WAIT, ERROR };

    void OnClientReady();
    // True once the listening port shows in the system's table of listening sockets.
    bool WaitForListening(double seconds);
    // The login and update frames at the front of the connection's receive buffer.
    EFrames TakeLoginFrames(CKyrSocketContext* context);
    bool OnAuthHello(CKyrSocketContext* context, const SKyrRouterPacketBody& body);
    bool OnAuthLogin(CKyrSocketContext* context, const SKyrRouterPacketBody& body);
    bool OnUpdGet(CKyrSocketContext* context);
    void ForgetLogin(CKyrSocketContext* context);
    bool SendControl(CKyrSocketContext* context, SKyrRouterPacketBody& body);

    int m_port = 0;
    std::vector<int> m_upperChain;
    std::atomic<bool> m_silent{false};
    CKyrTestCallLog m_calls;
    CKyrTestCallLog m_silentReads;
    std::mutex m_mutex;
    std::condition_variable m_clientReady;

    // Guarded by m_loginMutex.
    std::mutex m_loginMutex;
    std::map<std::wstring, SAccount> m_accounts;
    std::map<CKyrSocketContext*, SLogin> m_logins;
    std::map<int64_t, int64_t> m_sessionAccounts;
    std::vector<char> m_updateReply;
    std::vector<char> m_updateRawBefore;
    int m_updateRequests = 0;
    int m_loginRequests = 0;
};
