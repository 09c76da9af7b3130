#pragma once
// CKyrUpdClientHandlerRestart: restarts the launcher after its own files were replaced. Its work comes with the
// code of that step and, until then, it ends the run with UNKNOWN_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerRestart : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
