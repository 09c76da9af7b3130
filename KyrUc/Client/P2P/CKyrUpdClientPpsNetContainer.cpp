/*
 * Decides which launchers may link to this launcher's peer server, and makes the node, node table
 * and RPC handler that such a connection needs. A node request on a socket enters through the node
 * table's OnRequestedDns, which passes itself to Admit; Admit runs its checks from the cheapest to
 * the core's limits, then has that table add the node and the core make the link for it. Admit and
 * SetOwners share m_ownersLock, so the owners must be set before clients arrive, and once
 * SetOwners has cleared them every later request is refused.
 */
#include "KyrUc/Client/P2P/CKyrUpdClientPpsNetContainer.h"

#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PCore.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PDb.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PPeer.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

CKyrUpdClientPpsRpcHandler::CKyrUpdClientPpsRpcHandler(CKyrNetContainer* container)
    : CKyrRpcHandler(container), m_impl(new CKyrRpcUcP2pImpl(container))
{
}

CKyrRpcOwner* CKyrUpdClientPpsRpcHandler::GetRpcImpl(int classId)
{
    // The handler keeps its own hold on the receiver, so the raw pointer returned here is good
    // only while the handler lives.
    return classId == CKyrRpcUcP2pImpl::RPC_CLASS_ID ? m_impl.Get() : nullptr;
}

CKyrUpdClientPpsRouterNodes::CKyrUpdClientPpsRouterNodes(CKyrSocketContext* upperSocket,
                                                         CKyrUpdClientPpsNetContainer* container)
    : CKyrRouterRootNodes(upperSocket, container), m_pps(container)
{
}

bool CKyrUpdClientPpsRouterNodes::AddLocalNode(int dns, int64_t accountId, int64_t ssnId)
{
    // Only 0 is replaced by a fresh address; any other value goes to the base class unchanged.
    return CKyrRouterRootNodes::AddLocalNode(dns == 0 ? GetDnsTable().GetNewDns() : dns, accountId, ssnId);
}

bool CKyrUpdClientPpsRouterNodes::OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                                                 CKyrRouterNode* parent)
{
    // The table hands over itself, so the new node lands in the same table that received the
    // request.
    return m_pps->Admit(*this, socket, request, parent);
}

void CKyrUpdClientPpsRouterNodes::OnCheckNodes()
{
    IKyrEnv* env = KyrEnv();
    if (env != nullptr)
        env->LockMonCheckLocks();
}

CKyrUpdClientPpsNetContainer::CKyrUpdClientPpsNetContainer()
    : m_ownersLock(CKyrMtCriticalSection::Create()),
      m_refusals("Rejected peer clients", REFUSAL_LINES, 60.0, REFUSAL_KEYS)
{
}

// The class is named because a virtual call from a destructor cannot reach a more derived override
// anyway.
CKyrUpdClientPpsNetContainer::~CKyrUpdClientPpsNetContainer() { CKyrNetContainer::CloseConnection(); }

void CKyrUpdClientPpsNetContainer::SetOwners(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core)
{
    // Both pointers change under the lock, so an admission sees the pair of one call. When a call
    // with two nulls returns, no admission is still using the old engine or core.
    KYR_MONITORED_LOCK(m_ownersLock);
    m_engine = engine;
    m_p2pCore = core;
}

bool CKyrUpdClientPpsNetContainer::Init(const SKyrNetContainerCfg& cfg)
{
    // The caller's configuration is const, so a copy takes the bounds. These five values replace
    // whatever the caller put there; all other settings pass through.
    SKyrNetContainerCfg bounded = cfg;
    bounded.m_iMaxUnadmitted = MAX_UNADMITTED;
    bounded.m_iMaxUnadmittedPerAddress = MAX_UNADMITTED_PER_ADDRESS;
    bounded.m_fUnadmittedTimeout = UNADMITTED_TIMEOUT;
    bounded.m_fUnadmittedRecentPeriod = UNADMITTED_RECENT_PERIOD;
    bounded.m_iDescriptorReserve = DESCRIPTOR_RESERVE;
    return CKyrNetContainer::Init(bounded);
}

bool CKyrUpdClientPpsNetContainer::Admit(CKyrRouterRootNodes& table, CKyrSocketContext* socket,
                                         const SKyrRouterPacketBody& request, CKyrRouterNode* parent)
{
    // One socket carries one node: a second request on an admitted connection stops here, before
    // it could take another slot.
    CKyrSmartPtr<IKyrTransportNode> existing = socket->GetRouterNode();
    if (existing) {
        KYR_LOG_NET(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, dynamic_cast<CKyrRouterNode*>(existing.Get()),
                    "Dns request is rejected because the socket already has a node. sock: %s",
                    socket->GetLogName().c_str());
        return false;
    }
    const int nodeType = request.m_int1;
    if (nodeType != KYR_NODE_TYPE_PPC) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because its node type is invalid. nodeType: %i",
                    nodeType);
        return false;
    }
    // One admission at a time, and none once the server has closed: the check of the limits and the
    // admission of the link are one step.
    KYR_MONITORED_LOCK(m_ownersLock);
    if (m_p2pCore == nullptr) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because the peer server is closed");
        return false;
    }
    // The IP alone: the port of an incoming connection says nothing about the launcher.
    std::string address = socket->GetPeerAddress();
    // Cuts at the first colon: in "host:4120" find gives 4 and "host" remains. Without a colon,
    // find gives npos and the whole text is kept. An empty result is refused, since the black list
    // and the per-address limit would have nothing to go by.
    address = address.substr(0, address.find(':'));
    if (address.empty())
        return false;
    CKyrUpdClientEngine* updEngine = m_engine;
    if (updEngine == nullptr) {
        KyrAssert(updEngine != NULL);
        return false;
    }
    // Before the limits: a refused address must not cost another link its slot.
    if (updEngine->GetP2PDb().IsIpInBlackList(address)) {
        // The guard decides only whether a line is written; the client is refused either way. The
        // refusals below use the same address as their key.
        if (m_refusals.Admit(address))
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because its ip is in black list. ip: %s",
                        address.c_str());
        return false;
    }
    // Each named answer returns false; any other leaves the switch and goes on to the admission,
    // still under the lock.
    switch (m_p2pCore->CanAdmit(address)) {
    case CKyrUpdClientP2PCore::ADMISSION_LIMIT:
        if (m_refusals.Admit(address))
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because limit of accepted peers is reached");
        return false;
    case CKyrUpdClientP2PCore::ADMISSION_ADDRESS_LIMIT:
        if (m_refusals.Admit(address))
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER,
                        "Client is rejected because its ip has reached the limit of links. ip: %s, limit: %i",
                        address.c_str(), CKyrUpdClientP2PCore::MAX_LINKS_PER_ADDRESS);
        return false;
    case CKyrUpdClientP2PCore::ADMISSION_IDLE:
        if (m_refusals.Admit(address))
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER,
                        "Client is rejected because its last link ended giving nothing less than %i s ago. ip: %s",
                        static_cast<int>(CKyrUpdClientP2PDb::IDLE_PAUSE), address.c_str());
        return false;
    default: break;
    }
    CKyrSmartPtr<CKyrRouterNode> node;
    table.AddNode(table.GetDnsTable().GetNewDns(), parent->GetDns(), KYR_NODE_TYPE_PPC, -1, -1, socket,
                  socket->GetPeerAddress(), node);
    if (node) {
        CKyrUpdClientPpsNodePpc* nodePpc = dynamic_cast<CKyrUpdClientPpsNodePpc*>(node.Get());
        if (nodePpc == nullptr) {
            KyrAssert(nodePpc != NULL);
        } else {
            // A running total of admissions: it does not go down when a link ends.
            ++m_numAccepted;
            // The core needs the node to make the link, so the node is added first and gets its
            // peer last. The cast gives null if the core returned none.
            CKyrSmartPtr<IKyrUpdClientP2PPeer> made = m_p2pCore->Accepted(nodePpc);
            nodePpc->SetPeer(dynamic_cast<CKyrUpdClientP2PPeer*>(made.Get()));
        }
    }
    return true;
}

CKyrSmartPtr<CKyrRouterNode> CKyrUpdClientPpsNetContainer::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    switch (nodeType) {
    case KYR_NODE_TYPE_PPC: {
        CKyrSmartPtr<CKyrUpdClientPpsNodePpc> node(new CKyrUpdClientPpsNodePpc(owner, this));
        node->Bind();
        // The returned pointer takes its own hold on the node before the local one lets go.
        return node.Get();
    }
    case KYR_NODE_TYPE_PPS:
        return new CKyrRouterNode(owner, nodeType);
    default:
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_ROUTER, "Failed to create a node because its type is unknown: %i", nodeType);
        return nullptr;
    }
}

CKyrSmartPtr<CKyrRouterNodes> CKyrUpdClientPpsNetContainer::CreateRouterNodes(CKyrSocketContext* upperSocket)
{
    // The table gets this container as its way back to Admit.
    return new CKyrUpdClientPpsRouterNodes(upperSocket, this);
}

CKyrSmartPtr<CKyrRpcHandler> CKyrUpdClientPpsNetContainer::CreateRpcHandler()
{
    return new CKyrUpdClientPpsRpcHandler(this);
}
