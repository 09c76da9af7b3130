#pragma once
// CKyrUcUpdHandlerDownloadFiles: the launcher's download of one part; reports the bytes done to
// the main window (event 5) at most once per 10 ms. Engine's event-handler thread only.

#include "KyrUc/Update/CKyrUcProgressThrottle.h"
#include "KyrUc/Client/CKyrUpdClientHandlerDownloadFiles.h"

class CKyrUcUpdHandlerDownloadFiles : public CKyrUpdClientHandlerDownloadFiles
{
public:
    using CKyrUpdClientHandlerDownloadFiles::CKyrUpdClientHandlerDownloadFiles;

    void OnDownloadProgress(int64_t totalBytes, int64_t downloadedBytes) override;

private:
    CKyrUcProgressThrottle m_throttle;
};
