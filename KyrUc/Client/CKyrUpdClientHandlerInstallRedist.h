#pragma once
// CKyrUpdClientHandlerInstallRedist: runs the game's redistributable installer "KyrTools\Bin32\KyrUcAdm.exe" unless
// the registry says it already ran, and turns its exit code into the engine's result. The wait for the installer
// ends early when the engine stops; the installer then keeps running.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerInstallRedist : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;
    // False when the registry says the installer already ran (logged).
    bool IsInstallRequired();
};
