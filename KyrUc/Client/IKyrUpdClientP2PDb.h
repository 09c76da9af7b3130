#pragma once
// IKyrUpdClientP2PDb: what the engine calls of the peers database: set up at the start of a run,
// reset when the engine shuts down and before it reconnects, and fed with the addresses the update
// server hands out. The peers database implements it; one per engine, owned by it. Any thread.

#include <string>

class IKyrUpdClientP2PDb
{
public:
    virtual ~IKyrUpdClientP2PDb() = default;

    virtual bool Init(bool debugReuseHandledPeers, int debugListeningPort) = 0;
    virtual void ResetFull() = 0;
    virtual void ResetForReconnect() = 0;
    // A peer address from the update server's Peers call; duplicates and black-listed addresses are
    // the database's concern.
    virtual bool AddNewPeer(const std::string& host, int port) = 0;
};
