#pragma once
// CKyrUpdClientHandlerDeleteUnknownFiles: deletes the files of the install folder that the build does not list. Its
// work comes with the code of that step and, until then, it ends the run with UNKNOWN_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerDeleteUnknownFiles : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
