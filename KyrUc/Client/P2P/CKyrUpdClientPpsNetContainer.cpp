#include "KyrUc/Client/P2P/CKyrUpdClientPpsNetContainer.h"

#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/P2P/CKyrUpdClientP2PCore.h"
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
    return classId == CKyrRpcUcP2pImpl::RPC_CLASS_ID ? m_impl.Get() : nullptr;
}

CKyrUpdClientPpsRouterNodes::CKyrUpdClientPpsRouterNodes(CKyrSocketContext* upperSocket,
                                                         CKyrUpdClientPpsNetContainer* container)
    : CKyrRouterRootNodes(upperSocket, container), m_pps(container)
{
}

bool CKyrUpdClientPpsRouterNodes::AddLocalNode(int dns, int64_t accountId, int64_t ssnId)
{
    return CKyrRouterRootNodes::AddLocalNode(dns == 0 ? GetDnsTable().GetNewDns() : dns, accountId, ssnId);
}

bool CKyrUpdClientPpsRouterNodes::OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                                                 CKyrRouterNode* parent)
{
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
    CKyrUpdClientP2PCore* p2pCore = m_pps->GetCore();
    if (p2pCore == nullptr) {
        KyrAssert(p2pCore != NULL);
        return false;
    }
    if (p2pCore->GetIncomingCount() >= p2pCore->GetAcceptLimit()) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because limit of accepted peers is reached");
        return false;
    }
    // The IP alone: the port of an incoming connection says nothing about the launcher.
    std::string address = socket->GetPeerAddress();
    address = address.substr(0, address.find(':'));
    if (address.empty())
        return false;
    CKyrUpdClientEngine* updEngine = m_pps->GetEngine();
    if (updEngine == nullptr) {
        KyrAssert(updEngine != NULL);
        return false;
    }
    if (updEngine->GetP2PDb().IsIpInBlackList(address)) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Client is rejected because its ip is in black list. ip: %s",
                    address.c_str());
        return false;
    }
    CKyrSmartPtr<CKyrRouterNode> node;
    AddNode(GetDnsTable().GetNewDns(), parent->GetDns(), KYR_NODE_TYPE_PPC, -1, -1, socket, socket->GetPeerAddress(),
            node);
    if (node) {
        CKyrUpdClientPpsNodePpc* nodePpc = dynamic_cast<CKyrUpdClientPpsNodePpc*>(node.Get());
        if (nodePpc == nullptr) {
            KyrAssert(nodePpc != NULL);
        } else {
            CKyrSmartPtr<CKyrUpdClientP2PPeer> peer = m_pps->AcceptPeer(nodePpc);
            nodePpc->SetPeer(peer.Get());
        }
    }
    return true;
}

void CKyrUpdClientPpsRouterNodes::OnCheckNodes()
{
    IKyrEnv* env = KyrEnv();
    if (env != nullptr)
        env->LockMonCheckLocks();
}

CKyrUpdClientPpsNetContainer::CKyrUpdClientPpsNetContainer() = default;

CKyrUpdClientPpsNetContainer::~CKyrUpdClientPpsNetContainer() { CKyrNetContainer::CloseConnection(); }

CKyrSmartPtr<CKyrUpdClientP2PPeer> CKyrUpdClientPpsNetContainer::AcceptPeer(CKyrUpdClientP2PNode* node)
{
    if (m_p2pCore == nullptr) {
        KyrAssert(m_p2pCore != NULL);
        return nullptr;
    }
    ++m_numAccepted;
    CKyrSmartPtr<IKyrUpdClientP2PPeer> peer = m_p2pCore->Accepted(node);
    return dynamic_cast<CKyrUpdClientP2PPeer*>(peer.Get());
}

CKyrSmartPtr<CKyrRouterNode> CKyrUpdClientPpsNetContainer::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    switch (nodeType) {
    case KYR_NODE_TYPE_PPC: {
        CKyrSmartPtr<CKyrUpdClientPpsNodePpc> node(new CKyrUpdClientPpsNodePpc(owner, this));
        node->Bind();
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
    return new CKyrUpdClientPpsRouterNodes(upperSocket, this);
}

CKyrSmartPtr<CKyrRpcHandler> CKyrUpdClientPpsNetContainer::CreateRpcHandler()
{
    return new CKyrUpdClientPpsRpcHandler(this);
}
