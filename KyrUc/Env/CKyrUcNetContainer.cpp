/*
 * Each network hook packs its arguments into an event and hands it to PostToDialog, so the network
 * thread does no window work itself. The result of the post is dropped, since the hooks have no
 * way to report it. The security lists are not passed on.
 */
#include "KyrUc/Env/CKyrUcNetContainer.h"

#include "KyrNetProtocol/Rpc/CKyrRpcHandler.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "Utils/IKyrLog.h"

void CKyrUcNetContainer::OnLoginSucceeded(int64_t sessionId, const std::vector<char>& iv,
                                          const std::vector<char>& key, const std::string& usHost, int usPort,
                                          const std::vector<char>& publicKey,
                                          const std::vector<SKyrSecurityListRecord>&)
{
    (void)CKyrUcNetEvent::PostToDialog(
        CKyrUcNetEvent::LoginSucceeded(sessionId, iv, key, usHost, usPort, publicKey, 0));
}

void CKyrUcNetContainer::OnLoginFailed(int status, const std::string& usHost, int usPort,
                                       const std::vector<char>& publicKey, const std::vector<SKyrSecurityListRecord>&)
{
    (void)CKyrUcNetEvent::PostToDialog(CKyrUcNetEvent::LoginFailed(status, usHost, usPort, publicKey));
}

void CKyrUcNetContainer::OnDisconnected(int reason)
{
    (void)CKyrUcNetEvent::PostToDialog(CKyrUcNetEvent::ConnectionError(reason));
}

CKyrSmartPtr<CKyrRouterNode> CKyrUcNetContainer::CreateNode(CKyrRouterNodes* owner, int nodeType)
{
    // The assertion records the unexpected request; the null pointer tells the caller that there
    // is no node.
    KyrAssert(false);
    return nullptr;
}

// The handler is tied to this container; the caller receives it in a smart pointer.
CKyrSmartPtr<CKyrRpcHandler> CKyrUcNetContainer::CreateRpcHandler() { return new CKyrRpcHandler(this); }
