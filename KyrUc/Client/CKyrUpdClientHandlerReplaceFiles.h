#pragma once
// CKyrUpdClientHandlerReplaceFiles: puts the part's completed work copies in place of its files. The update
// engine's table holds one for the launcher's own files and one for the game's; its work comes with the file-check
// and replacement code and, until then, it ends the run with UNKNOWN_ERROR.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerReplaceFiles : public CKyrUpdClientHandler
{
public:
    explicit CKyrUpdClientHandlerReplaceFiles(bool forUpdater) : m_forUpdater(forUpdater) {}

    void Execute(CKyrMtEvent* threadStopEvent) override;

    // True for the launcher's own files, false for the game's; set at construction.
    const bool m_forUpdater;
};
