#pragma once
// CKyrUcUpdHandlerRestart: tells the main window that the launcher's own files were replaced and
// it must restart (event 4); the window hands the session over and starts the new copy.
// Engine's event-handler thread only.

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUcUpdHandlerRestart : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
};
