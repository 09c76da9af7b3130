#pragma once
// CKyrUpdClientHandlerConnectToUs: starts the engine's net container and waits until the update-server node has
// bound itself to the engine (or, in a low-level update, until the launcher's files arrived or the connection
// ended), or the connection time-out has passed.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerConnectToUs : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
