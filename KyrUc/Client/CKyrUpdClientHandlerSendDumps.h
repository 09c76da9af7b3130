#pragma once
// CKyrUpdClientHandlerSendDumps: uploads the crash dumps and backed-up logs that CKyrUpdClientDumps
// collects, with the user's system information and the updater's statistics, waits for the
// server's reply and only then deletes the files it sent. After a reported problem (the system
// information's problem type 1) it only cleans the two folders up and sends empty lists.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerSendDumps : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
