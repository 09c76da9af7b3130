/*
 * Gives a test a client whose asynchronous network events can be waited for and compared as text.
 * Start forces the loopback settings and runs the container, which builds its nodes and call
 * handler through CreateNode and CreateRpcHandler. Incoming calls, disconnections and update lists
 * become lines in call logs, while login outcomes go into a vector guarded by a mutex. The test
 * side either polls the router (WaitForServer) or blocks until a result has been recorded.
 */
#include "tests/Support/CKyrTestRouterClient.h"

#include <chrono>
#include <thread>

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestNodeRecorder.h"

namespace {

std::string From(CKyrRouterNode* sender) { return " from " + sender->GetLogName(); }

} // namespace

CKyrTestRouterClient::CServerNode::CServerNode(CKyrRouterNodes* nodes, int nodeType, CKyrNetContainer* container)
    : CKyrRouterNode(nodes, nodeType), CKyrRpc::CTestUp6<CServerNode, 0>(container),
      CKyrRpc::CTestUp7<CServerNode, 0>(container)
{
}

// Both interface bases have their own SetRpcTransport, so each call names its base; the node
// passes itself as the transport for both.
void CKyrTestRouterClient::CServerNode::BindTransport()
{
    CKyrRpc::CTestUp6<CServerNode, 0>::SetRpcTransport(this);
    CKyrRpc::CTestUp7<CServerNode, 0>::SetRpcTransport(this);
}

CKyrTestRouterClient::CImpl::CImpl(CKyrTestRouterClient* client)
    : CKyrRpc::CTestDown6<CServerNode, 1>(client), CKyrRpc::CTestDown7<CServerNode, 1>(client), m_client(client)
{
}

// Text is logged as UTF-8 with the sender appended: L"hi" gives "Welcome(hi) from " plus the
// node's log name.
bool CKyrTestRouterClient::CImpl::Welcome(CServerNode* sender, std::wstring text)
{
    m_client->m_calls.Add("Welcome(" + CKyrStrConversion::WideToUtf8(text) + ")" + From(sender));
    return true;
}

bool CKyrTestRouterClient::CImpl::Count(CServerNode* sender, int64_t count)
{
    m_client->m_calls.Add("Count(" + std::to_string(count) + ")" + From(sender));
    return true;
}

bool CKyrTestRouterClient::CImpl::Answer(CServerNode* sender, std::string text)
{
    m_client->m_calls.Add("Answer(" + text + ")" + From(sender));
    return true;
}

// The cast to the matching interface base matters: CImpl has several bases, and each can sit at a
// different address within the object. An id of neither interface gives null.
CKyrRpcOwner* CKyrTestRouterClient::CHandler::GetRpcImpl(int classId)
{
    if (classId == CKyrRpc::CTestDown6<CServerNode, 1>::RPC_CLASS_ID)
        return static_cast<CKyrRpc::CTestDown6<CServerNode, 1>*>(m_impl.Get());
    if (classId == CKyrRpc::CTestDown7<CServerNode, 1>::RPC_CLASS_ID)
        return static_cast<CKyrRpc::CTestDown7<CServerNode, 1>*>(m_impl.Get());
    return nullptr;
}

// Closes here, while the logs, the mutex and this class's overrides still exist; by the time the
// base destructor runs they are gone.
CKyrTestRouterClient::~CKyrTestRouterClient() { CloseConnection(); }

// cfg is a copy, so the caller's configuration stays as it was and its values for these four
// fields are overwritten. Run is reached only when Init succeeded.
bool CKyrTestRouterClient::Start(int port, SKyrNetContainerCfg cfg)
{
    cfg.m_iMyNodeType = KYR_NODE_TYPE_UC;
    cfg.m_strAddress = "127.0.0.1";
    cfg.m_iPort = port;
    cfg.m_iWorkerThreads = 1;
    return Init(cfg) && Run(true);
}

// The state is tested before the deadline, so even a wait of 0 seconds makes one full attempt.
// Router, node table and node are fetched anew on each pass, since any of them may still be null.
// A negative myDns leaves the local address unchecked.
CKyrSmartPtr<CKyrTestRouterClient::CServerNode> CKyrTestRouterClient::WaitForServer(int myDns, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        CKyrSmartPtr<CKyrRouter> router = GetRouter();
        CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
        CKyrSmartPtr<CKyrRouterNode> node = nodes ? nodes->FindUpperNode(KYR_NODE_TYPE_US) : nullptr;
        auto* server = dynamic_cast<CServerNode*>(node.Get());
        if (server != nullptr && server->IsInitialized() && (myDns < 0 || GetMyDns() == myDns))
            return server;
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        // The router becomes ready on the client's I/O worker; nothing signals it to the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool CKyrTestRouterClient::WaitForDisconnections(int count, double seconds)
{
    return m_disconnections.WaitForCount(static_cast<size_t>(count), seconds);
}

void CKyrTestRouterClient::OnDisconnected(int reason) { m_disconnections.Add(std::to_string(reason)); }

int CKyrTestRouterClient::GetMyDns()
{
    CKyrSmartPtr<CKyrRouter> router = GetRouter();
    CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
    CKyrSmartPtr<CKyrRouterNode> local = nodes ? nodes->GetLocalNode() : nullptr;
    return local ? local->GetDns() : KYR_DNS_NONE;
}

// Only the server's type gets the node class with the upward interfaces, bound before anyone else
// sees it; other types come from the base. Either way the node is recorded.
CKyrSmartPtr<CKyrRouterNode> CKyrTestRouterClient::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    CKyrSmartPtr<CKyrRouterNode> node;
    if (nodeType != KYR_NODE_TYPE_US) {
        node = CKyrNetContainer::CreateNode(owner, nodeType);
    } else {
        CKyrSmartPtr<CServerNode> server(new CServerNode(owner, nodeType, this));
        server->BindTransport();
        node = server.Get();
    }
    CKyrTestNodeRecorder::Add(node.Get());
    return node;
}

CKyrSmartPtr<CKyrRpcHandler> CKyrTestRouterClient::CreateRpcHandler() { return new CHandler(this, new CImpl(this)); }

void CKyrTestRouterClient::OnLoginSucceeded(int64_t sessionId, const std::vector<char>& value1,
                                            const std::vector<char>& value2, const std::string& usHost, int usPort,
                                            const std::vector<char>& bytes,
                                            const std::vector<SKyrSecurityListRecord>& list)
{
    SLoginResult result;
    result.m_succeeded = true;
    result.m_sessionId = sessionId;
    result.m_value1 = value1;
    result.m_value2 = value2;
    result.m_usHost = usHost;
    result.m_usPort = usPort;
    result.m_bytes = bytes;
    result.m_list = list;
    AddLogin(result);
}

// m_succeeded and the session fields keep their defaults, which is how a test tells a refusal from
// a success.
void CKyrTestRouterClient::OnLoginFailed(int status, const std::string& usHost, int usPort,
                                         const std::vector<char>& bytes, const std::vector<SKyrSecurityListRecord>& list)
{
    SLoginResult result;
    result.m_status = status;
    result.m_usHost = usHost;
    result.m_usPort = usPort;
    result.m_bytes = bytes;
    result.m_list = list;
    AddLogin(result);
}

void CKyrTestRouterClient::AddLogin(const SLoginResult& result)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_logins.push_back(result);
    m_loginCame.notify_all();
}

// The result is copied and stays in the vector, so a second call returns the same first login at
// once. On a timeout result is left untouched.
bool CKyrTestRouterClient::WaitForLogin(SLoginResult& result, double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_loginCame.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !m_logins.empty(); }))
        return false;
    result = m_logins.front();
    return true;
}

// An item "a" of 3 bytes and an empty item "b" give "a:3;b:0;". An empty list still adds an empty
// line, so it counts as received.
void CKyrTestRouterClient::OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items)
{
    std::string line;
    for (const auto& item : items)
        line += item->m_name + ":" + std::to_string(item->m_data.size()) + ";";
    m_updates.Add(line);
}
