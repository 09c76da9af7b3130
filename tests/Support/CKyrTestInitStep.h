#pragma once
// CKyrTestInitStep: the client start-up step of the network tests: it asks the server for this
// node's address, collects the upper nodes the server announces (AddUpper), and on the reply builds
// the router's node table: the local node and the chain of upper nodes up to the root, all reached
// through the server socket. A stand-in for the real start-up steps in tests of the router core.
// Called like any start-up step (CKyrInitRouter).

#include <map>

#include "KyrNetProtocol/Router/CKyrInitRouter.h"

class CKyrNetContainer;

class CKyrTestInitStep : public CKyrInitRouter
{
public:
    explicit CKyrTestInitStep(CKyrNetContainer* container) : m_container(container) {}

    bool Start(CKyrSocketContext* server) override;
    bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                  CKyrSmartPtr<CKyrRouterNodes>& nodes) override;

private:
    struct SUpper
    {
        int dns;
        int nodeType;
        int parentDns;
    };

    CKyrNetContainer* m_container;
    std::map<int, SUpper> m_upper;
};
