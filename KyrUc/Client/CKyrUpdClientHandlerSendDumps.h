#pragma once
// CKyrUpdClientHandlerSendDumps: uploads crash dumps and backed-up logs to the update server. Its work comes with
// the code of that step and, until then, it ends the run with UNKNOWN_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerSendDumps : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
