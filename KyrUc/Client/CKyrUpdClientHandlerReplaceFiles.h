#pragma once
// CKyrUpdClientHandlerReplaceFiles: puts the completed work copies of its part (the launcher's own
// files, or the game's) in place of their files. For a file X: the work copy "X.kyrupd" must hold
// every block (its length and all its flags are checked, else it is kept and the run fails); it
// becomes "X.kyrtmp", loses its flag bytes and takes X's access rights (a new program file gets
// the right to run); the previous X gets the second name "X.kyrold" and the finished copy is then
// renamed over X, so X names the old file or the new one at every moment, and a failure leaves the
// old one in place. Where the file system gives no second name, "X.kyrold" is a copy of X instead.
// "X.kyrold" stays until a later clean-up.
//
// The engine's table holds one per part; it runs on the engine's event-handler thread, does not
// poll for a stop (once begun it runs to the end or the first failure, which is not rolled back)
// and does nothing when the start parameters disable file operations.

#include <cstdint>
#include <string>

#include "KyrUc/Client/CKyrUpdClientHandler.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrFile;

class CKyrUpdClientHandlerReplaceFiles : public CKyrUpdClientHandler
{
public:
    typedef CKyrBuildInfo::TFileList TFileList;

    static const wchar_t* const TEMP_SUFFIX;
    static const wchar_t* const OLD_SUFFIX;

    explicit CKyrUpdClientHandlerReplaceFiles(bool forUpdater) : m_forUpdater(forUpdater) {}

    void Execute(CKyrMtEvent* threadStopEvent) override;

    // The launcher's own files are replaced in path order, letter case aside; files whose paths
    // compare equal keep their order.
    static void SortUpdaterFiles(TFileList& files);

    // True for the launcher's own files, false for the game's; set at construction.
    const bool m_forUpdater;

private:
    // False on any failure; the caller records FILE_ERROR (a work copy of the wrong length records
    // UNKNOWN_ERROR first).
    bool ReplaceFile(const CKyrBuildInfoUpdatingFile& file);
    // A work copy is its content plus one flag byte per block; another length is logged and reported
    // as an engine error.
    bool CheckWorkCopyLength(CKyrFile& file, const std::wstring& path, int64_t size, int numBlocks);
    bool CheckWorkCopyComplete(const std::wstring& workCopy, int64_t size, int numBlocks);
    // Cuts the flag bytes off; program tells whether the content starts as a program file does.
    bool FinishWorkCopy(const std::wstring& temp, int64_t size, int numBlocks, bool& program);
    bool ReplaceExisting(const std::wstring& path, const std::wstring& temp, const std::wstring& old,
                         DWORD attributes);

    // The build information of the current run; used on the event-handler thread only.
    CKyrSmartPtr<CKyrBuildInfo> m_buildInfo;
};
