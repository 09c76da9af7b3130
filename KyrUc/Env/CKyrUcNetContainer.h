#pragma once
// CKyrUcNetContainer: the launcher's own net container, held by the environment. It turns the login
// step's results and a lost connection into events for the main window (kinds 2, 1 and 0). It
// creates no router nodes of its own (a request for one is a fault: logged, no node) and handles no
// RPC class. Reference counted; the hooks run on the network threads.

#include "KyrNetProtocol/CKyrNetContainer.h"

class CKyrUcNetContainer : public CKyrNetContainer
{
public:
    void OnLoginSucceeded(int64_t sessionId, const std::vector<char>& iv, const std::vector<char>& key,
                          const std::string& usHost, int usPort, const std::vector<char>& publicKey,
                          const std::vector<SKyrSecurityListRecord>& list) override;
    void OnLoginFailed(int status, const std::string& usHost, int usPort, const std::vector<char>& publicKey,
                       const std::vector<SKyrSecurityListRecord>& list) override;
    void OnDisconnected(int reason) override;
    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override;
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override;
};
