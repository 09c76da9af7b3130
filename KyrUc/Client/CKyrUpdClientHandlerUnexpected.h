#pragma once
// CKyrUpdClientHandlerUnexpected: the placeholder of UPDATE_FINISHED and REPORTING_ERROR (the launcher puts its own
// handlers there) and of every state a run does not use: logs and records UNKNOWN_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerUnexpected : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
