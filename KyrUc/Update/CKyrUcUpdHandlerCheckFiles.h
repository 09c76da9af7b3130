#pragma once
// CKyrUcUpdHandlerCheckFiles: the launcher's check of its files; reports the check's progress and
// each changed file to the main window (events 9 and 10). Progress and changed-file reports are
// throttled to one per 10 ms; a work copy's report names its file and always goes out.
// Engine's event-handler thread only.

#include "KyrUc/Update/CKyrUcProgressThrottle.h"
#include "KyrUc/Client/CKyrUpdClientHandlerCheckFiles.h"

class CKyrUcUpdHandlerCheckFiles : public CKyrUpdClientHandlerCheckFiles
{
public:
    using CKyrUpdClientHandlerCheckFiles::CKyrUpdClientHandlerCheckFiles;

    void OnCheckProgress(int numFiles, int64_t totalWeight, int index, int64_t weightDone, const std::wstring& path,
                         int64_t weight) override;
    void OnChangedFile(int numFiles, int64_t totalWeight, int index, int64_t weightDone, const std::wstring& path,
                       int64_t weight) override;
    void OnCheckResult(int numFiles, int64_t totalWeight, int index, int64_t weightDone, const std::wstring& path,
                       int64_t weight, int64_t workCopySize, int64_t bytesDone) override;

private:
    CKyrUcProgressThrottle m_throttle;
};
