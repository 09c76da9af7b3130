#pragma once
// CKyrUpdClientHandlerDownloadInfo: asks the update server for the build information of the launcher and the game,
// sending the hash of the build information the install folder holds, and waits until the server's answer has been
// stored.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerDownloadInfo : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
