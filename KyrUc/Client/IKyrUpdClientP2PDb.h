#pragma once
// IKyrUpdClientP2PDb: what the engine calls of the peers database: set up at the start of a run,
// reset when the engine shuts down and before it reconnects. The peers database implements it; one
// per engine, owned by it. Any thread.

class IKyrUpdClientP2PDb
{
public:
    virtual ~IKyrUpdClientP2PDb() = default;

    virtual bool Init(bool debugReuseHandledPeers, int debugListeningPort) = 0;
    virtual void ResetFull() = 0;
    virtual void ResetForReconnect() = 0;
};
