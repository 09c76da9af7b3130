/*
 * Asks the server for an address, then works packet by packet: announced upper nodes are only
 * stored, and the init reply turns them into a router node table. The announcements must come
 * before that reply, because the chain is built from the stored ones alone.
 */
#include "tests/Support/CKyrTestInitStep.h"

#include <vector>

#include "KyrNetProtocol/CKyrNetContainer.h"
#include "KyrNetProtocol/KyrRouterPacket.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"

bool CKyrTestInitStep::Start(CKyrSocketContext* server)
{
    const SKyrNetContainerCfg& cfg = m_container->GetCfg();
    return KyrSendRequestDns(*server, cfg.m_iMyNodeType, cfg.m_iSessionId);
}

bool CKyrTestInitStep::OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                                CKyrSmartPtr<CKyrRouterNodes>& nodes)
{
    if (packet.m_packetType == KYR_PACK_ADD_UPPER) {
        // Keyed by the node's address, so a repeated announcement replaces the earlier one.
        m_upper[body.m_int0] = SUpper{body.m_int0, body.m_int1, body.m_int2};
        return true;
    }
    if (packet.m_packetType != KYR_PACK_INIT || body.m_int0 == KYR_DNS_NONE)
        return false;
    // The reply: address, node type, parent, account id.
    CKyrSmartPtr<CKyrRouterNodes> table = m_container->CreateRouterNodes(socket);
    if (!table || !table->AddLocalNode(body.m_int0, body.m_int64a, m_container->GetCfg().m_iSessionId))
        return false;
    std::vector<CKyrSmartPtr<CKyrRouterNode>> chain{table->GetLocalNode()};
    // If the reply names parent 5, and 5 was announced with parent 1, the chain becomes local, 5,
    // 1 and ends where the parent is KYR_DNS_NONE. A parent that was not announced fails the step.
    for (int parentDns = body.m_int2; parentDns != KYR_DNS_NONE;) {
        auto upper = m_upper.find(parentDns);
        if (upper == m_upper.end())
            return false;
        CKyrSmartPtr<CKyrRouterNode> node;
        if (!table->CreateNode(upper->second.nodeType, upper->second.dns, -1, 0, socket, nullptr,
                               socket->GetPeerAddress(), node))
            return false;
        if (!chain.back()->SetParent(node) || !node->AddChild(chain.back()))
            return false;
        chain.push_back(node);
        parentDns = upper->second.parentDns;
    }
    // Handed out only when the whole chain is linked, so a failure above leaves the caller's nodes
    // untouched.
    nodes = table;
    for (const auto& node : chain)
        node->CallInit();
    return true;
}
