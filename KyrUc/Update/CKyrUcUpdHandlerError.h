#pragma once
// CKyrUcUpdHandlerError: tells the main window the engine's error (event 3); what follows is the
// window's decision. Engine's event-handler thread only.

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUcUpdHandlerError : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
