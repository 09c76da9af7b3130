#pragma once
// CKyrUpdClientHandlerDownloadFiles: downloads the missing blocks of one part (the launcher's own files or the
// game's) from the update server, keeping at most 50 blocks requested and asking again once 10 or fewer are
// outstanding; for the game's part it starts the P2P system when, measured once a minute, the remaining blocks
// would take 180 s or more. Reports progress through its two slots, which the launcher's subclass overrides.
// Runs on the engine's event-handler thread (see CKyrUpdClientHandler).

#include <cstdint>

#include "KyrUc/Client/CKyrUpdClientHandler.h"

class CKyrUpdClientHandlerDownloadFiles : public CKyrUpdClientHandler
{
public:
    explicit CKyrUpdClientHandlerDownloadFiles(bool forUpdater) : m_forUpdater(forUpdater) {}

    void Execute(CKyrMtEvent* threadStopEvent) override;
    // fraction: 0..1 of the whole state's progress.
    virtual void OnDownloadFraction(float fraction) {}
    virtual void OnDownloadProgress(int64_t totalBytes, int64_t downloadedBytes) {}

    // True for the launcher's own files, false for the game's; set at construction.
    const bool m_forUpdater;
};
