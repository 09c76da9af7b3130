#pragma once
// CKyrUpdate: the start-up step of a client connection of login kind 2 (an old client that updates
// itself): it asks the server for the signed list of the client's own files (UpdGet) and hands the
// list, inflated and checked against the update server's RSA public key of the configuration, to the
// container's OnUpdateReceived. One request, one reply; the router stays not ready.
//
// Made by CKyrNetContainer::CreateInitRouter and owned by the router; Start runs on the connection
// thread, OnPacket on the I/O worker, both under the router's lock.

#include "KyrNetProtocol/Router/CKyrInitRouter.h"

class CKyrNetContainer;

class CKyrUpdate : public CKyrInitRouter
{
public:
    enum : int {
        STATE_CREATED = 0,
        STATE_REQUEST_SENT = 1,
        STATE_FINISHED = 2,
    };

    // The container outlives the router and its step.
    explicit CKyrUpdate(CKyrNetContainer* container) : m_container(container) {}

    bool Start(CKyrSocketContext* server) override;
    bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                  CKyrSmartPtr<CKyrRouterNodes>& nodes) override;

    int GetState() const { return m_state; }

private:
    // Set at construction.
    CKyrNetContainer* m_container;

    // Under the router's lock.
    int m_state = STATE_CREATED;
};
