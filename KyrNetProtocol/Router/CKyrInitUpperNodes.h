#pragma once
// CKyrInitUpperNodes: the start-up step of a client connection of login kind 0 or 3. It asks the
// server for this process's node address (Init with the configured session id), collects the chain of
// upper nodes the server announces (AddUpper, in any order), and on the Init reply builds the router's
// node table: the local node with the granted address and one node per upper node, from the direct
// parent up to the top, all reached through the server socket; then it starts them from the local node
// upwards. Only then can the router send calls.
//
// The top of the chain is the node whose parent is 0 or 0x3fffffff (servers mark it either way). A
// reply without an address (0x3fffffff) is a refusal, and a chain that names an address twice (itself,
// this node, or a loop) is refused rather than followed: both fail the step and leave no node table.
//
// Made by CKyrNetContainer::CreateInitRouter and owned by the router; Start runs on the connection
// thread, OnPacket on the I/O worker, both under the router's lock.

#include <map>

#include "KyrNetProtocol/KyrPacketTypes.h"
#include "KyrNetProtocol/Router/CKyrInitRouter.h"

class CKyrNetContainer;
class CKyrRouterNode;

// One announced upper node.
struct SKyrUpperNode
{
    int m_dns = KYR_DNS_NONE;
    int m_parentDns = KYR_DNS_NONE;
    int m_nodeType = KYR_DNS_NONE;
};

class CKyrInitUpperNodes : public CKyrInitRouter
{
public:
    // The container outlives the router and its step.
    explicit CKyrInitUpperNodes(CKyrNetContainer* container) : m_container(container) {}

    bool Start(CKyrSocketContext* server) override;
    bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                  CKyrSmartPtr<CKyrRouterNodes>& nodes) override;

    // The most AddUpper records taken on one connection.
    static constexpr int MAX_UPPER_NODES = 16;

    // A parent address that ends the chain.
    static bool IsTopParent(int parentDns) { return parentDns == 0 || parentDns == KYR_DNS_NONE; }

private:
    bool FinishInitialization(CKyrSocketContext* socket, const SKyrRouterPacketBody& body,
                              CKyrSmartPtr<CKyrRouterNodes>& nodes);
    // A node for the record in the table, bound to the server socket and made the child's parent.
    bool CreateUpperNode(CKyrRouterNodes& table, const SKyrUpperNode& record, CKyrRouterNode* child,
                         CKyrSocketContext* socket);

    // Set at construction.
    CKyrNetContainer* m_container;

    // Under the router's lock.
    std::map<int, SKyrUpperNode> m_upperNodes;
    // AddUpper records received, repeats of an address included.
    int m_numRecords = 0;
};
