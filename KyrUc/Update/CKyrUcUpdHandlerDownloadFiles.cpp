/*
 * Posts the engine's byte counts to the window, turned round: the done count goes before the
 * total.
 */
#include "KyrUc/Update/CKyrUcUpdHandlerDownloadFiles.h"

#include "KyrUc/Client/CKyrUcNetEvent.h"

void CKyrUcUpdHandlerDownloadFiles::OnDownloadProgress(int64_t totalBytes, int64_t downloadedBytes)
{
    if (m_throttle.IsDue())
        (void)CKyrUcNetEvent::PostToDialog(
            CKyrUcNetEvent::Progress(CKyrUcNetEvent::kEvtDownloadProgress, downloadedBytes, totalBytes));
}
