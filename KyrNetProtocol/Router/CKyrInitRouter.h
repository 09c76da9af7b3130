#pragma once
// CKyrInitRouter: the start-up step a client router runs on a new server connection before it is
// ready (login, upper-node initialisation or old-client update, by the container's login type). Start
// sends its first packet; OnPacket handles each control packet the server sends until the step has
// built the router's node table, after which the router drops the step.
//
// Made by CKyrNetContainer::CreateInitRouter and owned by the router. Start runs on the connection
// thread; OnPacket on the I/O worker that read the packet, under the router's lock, one packet at a
// time.

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/SKyrRouterPacketBody.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrRouterNodes;
class CKyrSocketContext;

class CKyrInitRouter : public CKyrRefTarget
{
public:
    // Sends the step's first packet on the server socket; false closes the socket.
    virtual bool Start(CKyrSocketContext* server) = 0;
    // One control packet from the server. nodes is the router's node-table slot: the step fills it when
    // the connection is ready. False refuses the packet (the socket's protocol is then corrupted).
    virtual bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                          CKyrSmartPtr<CKyrRouterNodes>& nodes) = 0;
};
