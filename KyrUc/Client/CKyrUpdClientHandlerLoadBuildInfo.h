#pragma once
// CKyrUpdClientHandlerLoadBuildInfo: loads the install folder's build information (with its signature checked when
// the parameters ask for it) into the storage; a missing or invalid file is no error: every file is then compared.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerLoadBuildInfo : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
