/*
 * Runs a loopback server whose node table, client nodes and call handler are replaced by test
 * versions through the container's Create methods. Upward calls from clients end as text lines in
 * one call log, with the sender's name. In the other direction a client node either sends a call
 * at once or, between BeginBatch and EndBatch, keeps its bytes so that SendBatch can put several
 * into one frame. A test calls Start first, then WaitForClient to get the node it sends through;
 * session accounts must be set before the client asks for its address.
 */
#include "tests/Support/CKyrTestRouterServer.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterRootNodes.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/CKyrTestNodeRecorder.h"

namespace {

std::string From(CKyrRouterNode* sender) { return " from " + sender->GetLogName(); }

} // namespace

// ---- client node ----

CKyrTestRouterServer::CClientNode::CClientNode(CKyrRouterNodes* nodes, int nodeType, CKyrTestRouterServer* server)
    : CKyrRouterNode(nodes, nodeType), CKyrRpc::CTestDown6<CClientNode, 0>(server),
      CKyrRpc::CTestDown7<CClientNode, 0>(server), m_server(server)
{
}

// Each call names its base because both interfaces have a SetRpcTransport. With the node itself as
// transport, downward calls pass through the SendRpc below and can be held for a batch.
void CKyrTestRouterServer::CClientNode::BindTransport()
{
    CKyrRpc::CTestDown6<CClientNode, 0>::SetRpcTransport(this);
    CKyrRpc::CTestDown7<CClientNode, 0>::SetRpcTransport(this);
}

// While a batch is open the packet's bytes are stored and true is returned although nothing has
// gone out. The inner block releases the mutex before the base sends, so it isn't held during
// network work.
bool CKyrTestRouterServer::CClientNode::SendRpc(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_batching) {
            m_batch.push_back(Bytes(*packet));
            return true;
        }
    }
    return CKyrRouterNode::SendRpc(packet);
}

void CKyrTestRouterServer::CClientNode::OnInitialized() { m_server->OnClientReady(); }

// The clear gives the vector a known state, because EndBatch moves its contents out.
void CKyrTestRouterServer::CClientNode::BeginBatch()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_batching = true;
    m_batch.clear();
}

// Ends the holding and takes the entries under one lock, so a concurrent SendRpc either lands in
// this batch or goes out normally.
std::vector<std::vector<char>> CKyrTestRouterServer::CClientNode::EndBatch()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_batching = false;
    return std::move(m_batch);
}

// ---- implementation of the upward interfaces ----

CKyrTestRouterServer::CImpl::CImpl(CKyrTestRouterServer* server)
    : CKyrRpc::CTestUp6<CClientNode, 1>(server), CKyrRpc::CTestUp7<CClientNode, 1>(server), m_server(server)
{
}

bool CKyrTestRouterServer::CImpl::Hello(CClientNode* sender, int number, std::string text)
{
    m_server->m_calls.Add("Hello(" + std::to_string(number) + "," + text + ")" + From(sender));
    return true;
}

// Only the size is logged: 5 bytes give "Blob(5)" and the sender, whatever they contain.
bool CKyrTestRouterServer::CImpl::Blob(CClientNode* sender, std::vector<char> bytes)
{
    m_server->m_calls.Add("Blob(" + std::to_string(bytes.size()) + ")" + From(sender));
    return true;
}

// Records 1 "a" and 2 "b" with flag true give "Records(1:a;2:b;true)" before the sender; an empty
// list gives "Records(true)".
bool CKyrTestRouterServer::CImpl::Records(CClientNode* sender, std::list<CKyrSmartPtr<CKyrTestRecord>> records,
                                          bool flag)
{
    std::string text = "Records(";
    for (const auto& record : records)
        text += std::to_string(record->m_id) + ":" + CKyrStrConversion::WideToUtf8(record->m_name) + ";";
    m_server->m_calls.Add(text + (flag ? "true" : "false") + ")" + From(sender));
    return true;
}

bool CKyrTestRouterServer::CImpl::Text(CClientNode* sender, std::wstring text)
{
    m_server->m_calls.Add("Text(" + CKyrStrConversion::WideToUtf8(text) + ")" + From(sender));
    return true;
}

bool CKyrTestRouterServer::CImpl::Record(CClientNode* sender, CKyrTestRecord record)
{
    m_server->m_calls.Add("Record(" + std::to_string(record.m_id) + ":" + CKyrStrConversion::WideToUtf8(record.m_name) +
                          ")" + From(sender));
    return true;
}

// Returns the address of the matching interface base within the implementation, which the
// static_cast adjusts for; other ids give null.
CKyrRpcOwner* CKyrTestRouterServer::CHandler::GetRpcImpl(int classId)
{
    if (classId == CKyrRpc::CTestUp6<CClientNode, 1>::RPC_CLASS_ID)
        return static_cast<CKyrRpc::CTestUp6<CClientNode, 1>*>(m_impl.Get());
    if (classId == CKyrRpc::CTestUp7<CClientNode, 1>::RPC_CLASS_ID)
        return static_cast<CKyrRpc::CTestUp7<CClientNode, 1>*>(m_impl.Get());
    return nullptr;
}

// ---- node table ----

CKyrTestRouterServer::CNodes::CNodes(CKyrSocketContext* upperSocket, CKyrTestRouterServer* server)
    : CKyrRouterRootNodes(upperSocket, server), m_server(server)
{
}

// Undoes both links that AddLocalNode made between the local node and the chain above it. The
// smart pointer keeps the parent alive until both are cut. There is nothing to undo without a
// local node or a parent.
CKyrTestRouterServer::CNodes::~CNodes()
{
    if (!m_localNode)
        return;
    if (CKyrSmartPtr<CKyrRouterNode> parent = m_localNode->GetParent()) {
        parent->RemoveChild(m_localNode);
        m_localNode->SetParent(nullptr);
    }
}

// A session with a registered account gets its node here, carrying that account id. An unknown
// session (-1), or a socket that already has a node, takes the base's usual path.
bool CKyrTestRouterServer::CNodes::OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                                                 CKyrRouterNode* parent)
{
    const int64_t accountId = m_server->GetSessionAccount(request.m_int64a);
    if (socket->GetRouterNode() || accountId == -1)
        return CKyrRouterRootNodes::OnRequestedDns(socket, request, parent);
    // The root's own grant, with the session's account.
    const int dns = GetDnsTable().GetNewDns();
    CKyrSmartPtr<CKyrRouterNode> node;
    AddNode(dns, parent->GetDns(), request.m_int1, accountId, request.m_int64a, socket, socket->GetPeerAddress(), node);
    return true;
}

// With a chain of two types, the top node gets FIRST_UPPER_DNS, the second that plus 1 and the
// local node that plus 2; the dns argument is then ignored. With an empty chain the local node
// takes dns and has no parent.
bool CKyrTestRouterServer::CNodes::AddLocalNode(int dns, int64_t accountId, int64_t ssnId)
{
    // The chain above the local node, top first; the local node takes the next address.
    CKyrSmartPtr<CKyrRouterNode> parent;
    int next = FIRST_UPPER_DNS;
    for (int nodeType : m_server->m_upperChain) {
        CKyrSmartPtr<CKyrRouterNode> node;
        if (!CreateNode(nodeType, next++, -1, 0, nullptr, parent, "127.0.0.1", node))
            return false;
        node->CallInit();
        parent = node;
    }
    if (!CKyrRouterRootNodes::AddLocalNode(parent ? next : dns, accountId, ssnId))
        return false;
    // The base call isn't told about the chain, so the link is made afterwards, in both
    // directions.
    if (parent && (!m_localNode->SetParent(parent) || !parent->AddChild(m_localNode)))
        return false;
    return true;
}

// ---- server ----

CKyrTestRouterServer::CKyrTestRouterServer() : m_upperChain{KYR_NODE_TYPE_GM} {}

// Closes before the members go, as the container's threads use the logs, the session map and the
// mutexes through this object.
CKyrTestRouterServer::~CKyrTestRouterServer() { CloseConnection(); }

// The port is chosen here and kept in m_port, so any listening port, address, node type or thread
// count in the caller's cfg is replaced. Restoring sessions gets one worker, otherwise two.
bool CKyrTestRouterServer::Start(SKyrNetContainerCfg cfg)
{
    m_port = KyrTestFreePort();
    cfg.m_iMyNodeType = KYR_NODE_TYPE_US;
    cfg.m_strAddress.clear();
    cfg.m_iListeningPort = m_port;
    cfg.m_bLocalOnly = true;
    cfg.m_iAcceptorThreads = 1;
    cfg.m_iWorkerThreads = cfg.m_bAcceptRestoreSsn ? 1 : 2;
    cfg.m_iLoginType = 0;
    if (!Init(cfg) || !Run(true))
        return false;
    // The acceptor thread listens a moment after Run; a client that came earlier would be refused and
    // try again only after its connection pause, which the test clock does not bring.
    return WaitForListening(30.0);
}

bool CKyrTestRouterServer::WaitForListening(double seconds)
{
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", m_port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Opened again on each pass to read the current table. The heading row needs no special
        // case, since its words match neither the address nor the state.
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, address, remote, state;
            if (fields >> slot >> address >> remote >> state && address == local && state == "0A")
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The predicate runs under m_mutex and leaves the node it found in client, which is what gets
// returned. A node that is missing, of another class or not yet initialised keeps the wait going
// until the time is up.
CKyrSmartPtr<CKyrTestRouterServer::CClientNode> CKyrTestRouterServer::WaitForClient(int dns, double seconds)
{
    CKyrSmartPtr<CClientNode> client;
    auto ready = [&] {
        CKyrSmartPtr<CKyrRouter> router = GetRouter();
        CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
        CKyrSmartPtr<CKyrRouterNode> node = nodes ? nodes->FindNode(dns) : nullptr;
        client = dynamic_cast<CClientNode*>(node.Get());
        return client && client->IsInitialized();
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_clientReady.wait_for(lock, std::chrono::duration<double>(seconds), ready))
        return nullptr;
    return client;
}

// Taking the mutex keeps the notification from falling between a waiter's check and its sleep,
// where it would be lost.
void CKyrTestRouterServer::OnClientReady()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_clientReady.notify_all();
}

// Calls made on the node inside the callback are collected, not sent, then framed from the local
// node's address to the client's. The frame goes straight to the node's transport with the number
// of entries. Holding applies to the node, not the thread, so another thread's call to it
// meanwhile joins the batch. False when nothing was collected or the connection is gone.
bool CKyrTestRouterServer::SendBatch(CClientNode* node, bool zipped, const std::function<void(CClientNode&)>& calls)
{
    node->BeginBatch();
    calls(*node);
    std::vector<std::vector<char>> entries = node->EndBatch();
    CKyrSmartPtr<CKyrRouter> router = GetRouter();
    CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
    CKyrSmartPtr<CKyrSocketContext> transport = node->GetTransport();
    if (entries.empty() || !nodes || !transport)
        return false;
    const int dst = node->GetDns();
    const int src = nodes->GetLocalNode()->GetDns();
    const std::vector<char> data = BatchData(entries);
    std::vector<char> frame = zipped ? ZippedBatchFrame(dst, src, data) : BatchFrame(dst, src, data);
    return transport->Send(frame, {dst}, static_cast<int>(entries.size()));
}

// Closes the client's socket from the server side with an I/O error as the reason. False when the
// address has no node, or the node has no transport of its own.
bool CKyrTestRouterServer::DropClient(int dns)
{
    CKyrSmartPtr<CKyrRouter> router = GetRouter();
    CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
    CKyrSmartPtr<CKyrRouterNode> node = nodes ? nodes->FindNode(dns) : nullptr;
    CKyrSmartPtr<CKyrSocketContext> transport = node ? node->GetTransport() : nullptr;
    CKyrSmartPtr<CKyrContextContainer> contexts = GetContextContainer();
    if (!transport || !contexts)
        return false;
    return contexts->CloseContext(transport, KYR_DR_IO_ERROR);
}

// Types that KyrIsUntrustedNodeType accepts become client nodes with the downward interfaces,
// bound before the node is handed out; WaitForClient finds only these. The rest are the
// container's ordinary nodes. Both kinds are recorded.
CKyrSmartPtr<CKyrRouterNode> CKyrTestRouterServer::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    CKyrSmartPtr<CKyrRouterNode> node;
    if (!KyrIsUntrustedNodeType(nodeType)) {
        node = CKyrNetContainer::CreateNode(owner, nodeType);
    } else {
        CKyrSmartPtr<CClientNode> client(new CClientNode(owner, nodeType, this));
        client->BindTransport();
        node = client.Get();
    }
    CKyrTestNodeRecorder::Add(node.Get());
    return node;
}

// A second call for the same session replaces its account. Storing -1 has the same effect as
// having no entry, because GetSessionAccount returns -1 for an unknown session.
void CKyrTestRouterServer::SetSessionAccount(int64_t sessionId, int64_t accountId)
{
    std::lock_guard<std::mutex> lock(m_loginMutex);
    m_sessionAccounts[sessionId] = accountId;
}

int64_t CKyrTestRouterServer::GetSessionAccount(int64_t sessionId)
{
    std::lock_guard<std::mutex> lock(m_loginMutex);
    auto it = m_sessionAccounts.find(sessionId);
    return it == m_sessionAccounts.end() ? -1 : it->second;
}

// Puts the test's node table in place, without which neither the session accounts nor the upper
// chain would have an effect.
CKyrSmartPtr<CKyrRouterNodes> CKyrTestRouterServer::CreateRouterNodes(CKyrSocketContext* upperSocket)
{
    return new CNodes(upperSocket, this);
}

CKyrSmartPtr<CKyrRpcHandler> CKyrTestRouterServer::CreateRpcHandler()
{
    return new CHandler(this, new CImpl(this));
}

CKyrSmartPtr<CKyrRouter> CKyrTestRouterServer::CreateRouter() { return new CRouter(this); }
