#pragma once
// CKyrUpdClientHandlerSendError: sends the current log, compressed, to the update server with UpdateError when a
// run failed in a way the server should hear of; the engine then ends the run in REPORTING_ERROR. Nothing is sent
// without a connection or a log.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerSendError : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
