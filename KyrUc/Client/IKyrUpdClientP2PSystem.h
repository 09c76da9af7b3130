#pragma once
// IKyrUpdClientP2PSystem: the switch of the P2P thread, held by the update-server node so that the
// thread never outlives it. DownloadFiles starts it; the engine stops it on shutdown and before it
// reconnects. Any thread.

class IKyrUpdClientP2PSystem
{
public:
    virtual ~IKyrUpdClientP2PSystem() = default;

    // Starts the P2P thread when it is not running.
    virtual void Start() = 0;
    // Stops the P2P thread and waits for it.
    virtual void Stop() = 0;
};
