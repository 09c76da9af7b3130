#pragma once
// CKyrUpdClientHandlerLowLevelUpdate: writes the launcher's own files that the update server handed over during the
// login of a low-level update. Names that would leave the install folder are refused; each file is written to a
// temporary name first and renamed over the old one, which stays beside it as ".kyrold".
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerLowLevelUpdate : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
