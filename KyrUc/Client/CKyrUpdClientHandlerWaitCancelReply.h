#pragma once
// CKyrUpdClientHandlerWaitCancelReply: waits up to 3 s for the update server's reply to CancelDownload; the engine
// then ends the run in REPORTING_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerWaitCancelReply : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
