/*
 * Joins the network layer to the engine: the life-cycle calls go down to the base container, while
 * its hooks report received files and lost connections up to the engine. The factories decide
 * which node and RPC handler classes the router works with.
 */
#include "KyrUc/Client/CKyrUpdNetContainer.h"

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/Client/CKyrUpdRpcHandler.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

CKyrUpdNetContainer::CKyrUpdNetContainer(CKyrUpdClientEngine* engine) : m_engine(engine) {}

// Closed here, while the hooks still reach this class and the engine.
CKyrUpdNetContainer::~CKyrUpdNetContainer() { CKyrNetContainer::CloseConnection(); }

bool CKyrUpdNetContainer::Init(const SKyrNetContainerCfg& cfg)
{
    // Cleared before the base class starts, so that an error from an earlier attempt is not taken
    // for one of this attempt.
    m_lastConnectError.store(0);
    return CKyrNetContainer::Init(cfg);
}

// A function of one base class does not implement the virtual function of another, so this forward
// ties the interface to the container.
bool CKyrUpdNetContainer::Run(bool ownThread) { return CKyrNetContainer::Run(ownThread); }

void CKyrUpdNetContainer::CloseConnection() { CKyrNetContainer::CloseConnection(); }

bool CKyrUpdNetContainer::IsServerSocketConnected()
{
    CKyrSmartPtr<CKyrRouter> router = GetRouter();
    return router && router->IsServerSocketConnected();
}

void CKyrUpdNetContainer::OnUpdateReceived(const CKyrSecurityPackets::TUpdateList& items)
{
    CKyrUpdClientLowLevel::TFiles files;
    for (const CKyrSmartPtr<CKyrSecurityPackets::CUpdateItem>& item : items) {
        // Null items are skipped; the list is handed over even if it ends up empty, which still
        // marks an update as received.
        if (item)
            files.push_back({item->m_name, item->m_data});
    }
    m_engine->GetLowLevel().UpdateIsReceived(files);
}

void CKyrUpdNetContainer::OnDisconnected(int reason)
{
    const SKyrNetContainerCfg& cfg = GetCfg();
    m_engine->SetErrorIsDetected(reason == KYR_DR_PROTOCOL_CORRUPTED ? CKyrUpdClientEngine::DISCONNECTED_PROT
                                                                     : CKyrUpdClientEngine::DISCONNECTED,
                                 KyrUpdLostConnectionCause(cfg.m_strAddress, cfg.m_iPort, reason));
}

void CKyrUpdNetContainer::OnConnectionAttemptLost(int reason)
{
    // A clean-up close is no failure; reporting it would put the engine into an error state for a
    // close of its own.
    if (reason == KYR_DR_CLEANUP)
        return;
    const SKyrNetContainerCfg& cfg = GetCfg();
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::DISCONNECTED,
                                 KyrUpdLostConnectionCause(cfg.m_strAddress, cfg.m_iPort, reason));
}

CKyrSmartPtr<CKyrRouterNode> CKyrUpdNetContainer::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    switch (nodeType) {
    case KYR_NODE_TYPE_GM: {
        // The smart pointer holds the node while Bind runs, so a reference taken and released in
        // there cannot destroy it. The returned pointer is built before the local one lets go,
        // which keeps the node alive across the return.
        CKyrSmartPtr<CKyrUpdNodeGm> node(new CKyrUpdNodeGm(owner, this));
        node->Bind();
        return node.Get();
    }
    case KYR_NODE_TYPE_UC:
        return new CKyrRouterNode(owner, nodeType);
    case KYR_NODE_TYPE_US: {
        CKyrSmartPtr<CKyrUpdNodeUs> node(new CKyrUpdNodeUs(owner, this, m_engine));
        node->Bind();
        return node.Get();
    }
    // An unknown type is logged and gives null, so the caller has to allow for getting no node.
    default:
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_ROUTER, "Failed to create a node because its type is unknown: %i", nodeType);
        return nullptr;
    }
}

CKyrSmartPtr<CKyrRpcHandler> CKyrUpdNetContainer::CreateRpcHandler() { return new CKyrUpdRpcHandler(this, m_engine); }
