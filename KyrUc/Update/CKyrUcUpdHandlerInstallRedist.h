#pragma once
// CKyrUcUpdHandlerInstallRedist: asks the player before the redistributable installer runs. When an
// installation is due it posts event 6 and waits until the window signals m_event (then installs),
// or until the engine stops (then returns without installing and without an error).
// Execute runs on the engine's event-handler thread; Signal on the GUI thread.

#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"
#include "Utils/CKyrMtEvent.h"

class CKyrUcUpdHandlerInstallRedist : public CKyrUpdClientHandlerInstallRedist
{
public:
    CKyrUcUpdHandlerInstallRedist();

    void Execute(CKyrMtEvent* threadStopEvent) override;
    // The window's answer: go on with the installation.
    void Signal();

private:
    CKyrMtEvent m_event; // manual reset
};
