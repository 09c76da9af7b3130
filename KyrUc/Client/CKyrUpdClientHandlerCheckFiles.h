#pragma once
// CKyrUpdClientHandlerCheckFiles: compares the files of its part (the launcher's own files, or the
// game's) with the valid build information and hands the storage the files that need an update,
// the blocks still missing and the blocks this client holds. An intact file costs its size and at
// most five sample blocks (the first, the last and up to three random ones). Every file that needs
// an update gets its work copy ("<file>.kyrupd": content, then one flag byte per block); a work
// copy left by an earlier run is reused after each of its flagged blocks has been verified, so a
// block of an older build is never kept. In the game's part a file of the wrong size, with a bad
// sample block or that this user may not read (another user's, closed to it) is deleted before its
// download; a folder in a file's place is cleared (KyrUpdClearWrongKind: removed, or moved aside).
//
// The engine's table holds one per part; it runs on the engine's event-handler thread and polls the
// thread's and the engine's stop events after every file and between blocks. The progress hooks
// are for the launcher's subclass, which posts them to its window.

#include <cstdint>
#include <string>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientHandler.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/Crypt/CKyrCrProv.h"

class CKyrFile;

class CKyrUpdClientHandlerCheckFiles : public CKyrUpdClientHandler
{
public:
    typedef CKyrBuildInfo::TFileList TFileList;
    typedef CKyrUpdClientMissingBlock::TList TBlockList;

    // Files of at most this many blocks are verified whole; larger ones at this many samples.
    static constexpr int MAX_SAMPLE_BLOCKS = 5;

    explicit CKyrUpdClientHandlerCheckFiles(bool forUpdater) : m_forUpdater(forUpdater) {}

    void Execute(CKyrMtEvent* threadStopEvent) override;

    // Progress of the whole check, 0 to 1 (the walk over the files fills 0.7, the work copies the
    // rest).
    virtual void OnProgress(float fraction) {}
    // Before each file of the walk, and before each work copy: the number of files in the list, the
    // list's total weight, the file's index, the weight done before it, its relative path and weight.
    virtual void OnCheckProgress(int numFiles, int64_t totalWeight, int index, int64_t weightDone,
                                 const std::wstring& path, int64_t weight)
    {
    }
    virtual void OnChangedFile(int numFiles, int64_t totalWeight, int index, int64_t weightDone,
                               const std::wstring& path, int64_t weight)
    {
    }
    // While a new work copy is sized: the same six values, its content size and the bytes done.
    virtual void OnCheckResult(int numFiles, int64_t totalWeight, int index, int64_t weightDone,
                               const std::wstring& path, int64_t weight, int64_t workCopySize, int64_t bytesDone)
    {
    }

    // The blocks sampled from a file of numBlocks blocks, ascending: every block up to
    // MAX_SAMPLE_BLOCKS, else the first, the last and up to three drawn from the environment's
    // random source (a draw already among them, or no random source, keeps blocks 1, 2, 3).
    static std::vector<int> PickSampleBlocks(int numBlocks);

    // True for the launcher's own files, false for the game's; set at construction.
    const bool m_forUpdater;

private:
    // The walk over the part's files: false on a failure (recorded); true also when a stop signal
    // cut it short.
    bool BuildChangedFiles(CKyrMtEvent* threadStopEvent, TFileList& needingUpdate, TFileList& intact);
    // needsUpdate tells the result; false on a file-system failure (FILE_ERROR recorded).
    bool CheckFile(CKyrMtEvent* threadStopEvent, const CKyrBuildInfoUpdatingFile& file, bool& needsUpdate);
    // Whether block b of the open file (whose path is logged) hashes to the build's hash; false on
    // a read failure (FILE_ERROR recorded).
    bool CheckBlock(CKyrFile& file, const CKyrBuildInfoUpdatingFile& entry, int block, bool& intact);
    bool CheckWorkCopies(CKyrMtEvent* threadStopEvent, const TFileList& needingUpdate, TBlockList& missing,
                         TBlockList& held);
    // Creates or repairs the work copy of one file and lists its blocks as missing or held; done is
    // set when a stop signal did not cut it short.
    bool CheckWorkCopy(CKyrMtEvent* threadStopEvent, const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file,
                       int numFiles, int64_t total, int index, int64_t weightDone, TBlockList& missing,
                       TBlockList& held, bool& done);
    bool CreateWorkCopy(const CKyrBuildInfoUpdatingFile& file, const std::wstring& workCopy, int numFiles,
                        int64_t total, int index, int64_t weightDone);
    // Deletes a game file that failed its check (the game's part only, unless file operations are
    // disabled).
    bool DeleteBadFile(const std::wstring& path);
    bool FileError();

    // Used on the event-handler thread only. The build information of the current run; the
    // provider, acquired on the first run and kept; a block-sized read buffer.
    CKyrSmartPtr<CKyrBuildInfo> m_buildInfo;
    CKyrCrProv m_provider;
    bool m_providerAcquired = false;
    std::vector<char> m_buffer;
};
