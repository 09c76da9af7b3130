#pragma once
// IKyrUpdClientP2PPeer: one link to another launcher as the P2P core drives it: an outgoing link
// started with StartConnection or an incoming one bound to its node with Accepted, checked on every
// tick (which also announces and requests blocks), rated as a partner, asked to serve the remote's
// pending request, asked what it has given for its slot (the core ends one that gives nothing when
// its slot is wanted), and disconnected when the core drops it. The peer link implements
// it; the core holds each link strongly, the link reaches the engine by a plain pointer that
// outlives it and holds what it uses of the core. StartConnection, CheckState, SendData and
// Disconnect run on the P2P thread, Accepted on the I/O worker that admitted the node, GetRating,
// GetIp, GetSlotFacts and Evict on the P2P thread and on the admitting I/O worker.

#include <string>

#include "Utils/CKyrRefTarget.h"

class CKyrUpdClientP2PNode;

// What a usable link has done for its slot, in seconds of the environment's clock; the P2P core
// decides by it which link gives its slot to a peer that waits.
struct SKyrP2PSlotFacts
{
    // Since the link became usable (an incoming one: its admission).
    double m_usableFor = 0.0;
    // Since the remote last gave this launcher a block it lacked; -1: never on this link.
    double m_gaveFor = -1.0;
    // Since this launcher asked the remote for the block it awaits; -1: none awaited.
    double m_requestFor = -1.0;
};

class IKyrUpdClientP2PPeer : public CKyrRefTarget
{
public:
    enum EState {
        PEER_STATE_ACCEPTED = 0,   // incoming link, usable
        PEER_STATE_CONNECTING = 1, // outgoing link, not yet connected
        PEER_STATE_CONNECTED = 2,  // outgoing link, usable
        PEER_STATE_DISCONNECTED = 3,
    };

    // Opens an outgoing link to the remote launcher's peer server; false when it cannot start.
    virtual bool StartConnection(const std::string& address, int port) = 0;
    // Binds an incoming link to the remote launcher's node in this launcher's peer server.
    virtual void Accepted(CKyrUpdClientP2PNode* node) = 0;
    // The state (EState); isSending: a send is still in flight on the link.
    virtual int CheckState(bool& isSending) = 0;
    // Higher is a better partner; -1 when the link is not usable.
    virtual int GetRating() = 0;
    // Sends the data of the block the remote asked for, if any; blockSent tells whether one went.
    virtual void SendData(bool& blockSent) = 0;
    // The remote launcher's IP address text.
    virtual std::string GetIp() = 0;
    // What the link has done for its slot; false (facts untouched) while it is not usable.
    virtual bool GetSlotFacts(SKyrP2PSlotFacts& facts) = 0;
    // Ends the link so that a new peer takes its slot (logged); its address counts as idle.
    virtual void Evict() = 0;
    virtual void Disconnect() = 0;
};
