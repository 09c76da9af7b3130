#pragma once
// CKyrUcUpdHandlerFinished: tells the main window that the update is complete (event 7).
// Engine's event-handler thread only.

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUcUpdHandlerFinished : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
