#pragma once
// CKyrLogin: the start-up step of a client connection of login kind 1: the client half of the
// encrypted login. AuthHello (user name, the client's 20-byte challenge), AuthHelloReply (the server's
// challenge), AuthLogin (the server's challenge hashed and encrypted with a key derived from the
// password's hash), then AuthLoginReply (decrypted with the same key, its CBC chain going on from the
// AuthLogin body) or one of the error packets. The outcome goes to the container's OnLoginSucceeded or
// OnLoginFailed; the step never builds a node table, so the router stays not ready.
//
// The MAC-protected error bodies (AuthErrorUs, AuthErrorBanned) are checked with the login key (their
// MAC block decrypted with the chain going on) and this step's challenge as the MAC secret: they can
// only come from the server that took this login.
//
// Made by CKyrNetContainer::CreateInitRouter and owned by the router; Start runs on the connection
// thread, OnPacket on the I/O worker, both under the router's lock. The container's callbacks run on
// that worker and must not wait for the router.

#include <vector>

#include "KyrNetProtocol/Router/CKyrInitRouter.h"
#include "Utils/Crypt/CKyrCrKey.h"
#include "Utils/Crypt/CKyrCrProv.h"

class CKyrNetContainer;

class CKyrLogin : public CKyrInitRouter
{
public:
    enum : int {
        STATE_CREATED = 0,
        STATE_HELLO_SENT = 1,
        STATE_LOGIN_SENT = 2,
        STATE_FINISHED = 3,
    };

    // The container outlives the router and its step.
    explicit CKyrLogin(CKyrNetContainer* container) : m_container(container) {}

    bool Start(CKyrSocketContext* server) override;
    bool OnPacket(CKyrSocketContext* socket, const CKyrRawPacket& packet, const SKyrRouterPacketBody& body,
                  CKyrSmartPtr<CKyrRouterNodes>& nodes) override;

    int GetState() const { return m_state; }
    const std::vector<char>& GetChallenge() const { return m_challenge; }

private:
    // On AuthHelloReply: AuthLogin built from the password's hash and the server's challenge.
    bool SendLogin(CKyrSocketContext* socket, const std::vector<char>& serverChallenge);
    bool ReadLoginReply(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);
    bool ReadErrorUs(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);
    bool ReadErrorBanned(CKyrSocketContext* socket, const SKyrRouterPacketBody& body);

    // Set at construction.
    CKyrNetContainer* m_container;

    // Under the router's lock.
    int m_state = STATE_CREATED;
    CKyrCrProv m_provider;
    CKyrCrKey m_key;
    std::vector<char> m_challenge;
};
