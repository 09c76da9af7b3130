#pragma once
// CKyrRouterRootNodes: the node table of a root router, the top of a router tree. It grants the node
// addresses of the clients that connect to it from its own dns table instead of asking a server, and
// takes the addresses of removed nodes back. The P2P peer server's table derives from it.
//
// Held by its router like any node table; called on the I/O worker that read the request.

#include "KyrNetProtocol/Router/CKyrDnsTable.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"

class CKyrRouterRootNodes : public CKyrRouterNodes
{
public:
    CKyrRouterRootNodes(CKyrSocketContext* upperSocket, CKyrNetContainer* container);
    ~CKyrRouterRootNodes() override;

    // A new client gets the next address of the dns table, a node under parent and its Init reply. A
    // second request on a socket that has a node is left to a derived table (session verification).
    bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request, CKyrRouterNode* parent) override;
    void ReleaseDns(int dns) override;

    CKyrDnsTable& GetDnsTable() { return m_dnsTable; }

private:
    // Locks itself.
    CKyrDnsTable m_dnsTable;
};
