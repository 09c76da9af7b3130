#pragma once
// IKyrUpdClientP2PPeerServer: the net container that accepts other launchers' peer clients, as the
// P2P core drives it: given the engine and the core (whose accept limit and incoming count its
// admission reads, and whose Accepted makes the link of an admitted peer), initialised with the
// peer-server configuration, run on its own threads, and closed at the end of the run. It counts
// every peer it accepted. The peer server implements it; the core owns it for one run and calls
// it on the P2P thread; the count may be read while I/O workers raise it.

#include "KyrNetProtocol/SKyrNetContainerCfg.h"

class CKyrMtEvent;
class CKyrUpdClientEngine;
class CKyrUpdClientP2PCore;

class IKyrUpdClientP2PPeerServer
{
public:
    virtual ~IKyrUpdClientP2PPeerServer() = default;

    // Set before Init; both outlive the container.
    virtual void SetOwners(CKyrUpdClientEngine* engine, CKyrUpdClientP2PCore* core) = 0;
    virtual bool Init(const SKyrNetContainerCfg& cfg) = 0;
    virtual bool Run(bool ownThread) = 0;
    // After Run: blocks until the server listens on its port (true), or until stopEvent is signalled
    // or the seconds pass (false; a server whose port is taken goes on trying it). With 0 seconds:
    // whether it listens now.
    virtual bool WaitListening(double seconds, CKyrMtEvent* stopEvent) = 0;
    // Harmless when the container never ran.
    virtual void CloseConnection() = 0;
    // Peers accepted since the container was made; only grows.
    virtual int GetNumAccepted() = 0;
};
