/*
 * Turns the finished work copies of changed files into the files themselves. A work copy is the
 * content followed by one flag byte per block, zero meaning the block is missing. ReplaceFile
 * checks those flags under the work name, renames the copy to its temporary name, cuts the flags
 * off and then lets it take the final name, going through ReplaceExisting when something already
 * stands there. Execute must set m_buildInfo first, since the block counts come from it. The first
 * failure ends the run, and files replaced before it stay replaced.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerReplaceFiles.h"

#include <algorithm>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

#define REPLACE_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

// Both suffixes are appended to the file's full path, so the renames stay within one folder.
const wchar_t* const CKyrUpdClientHandlerReplaceFiles::TEMP_SUFFIX = L".kyrtmp";
const wchar_t* const CKyrUpdClientHandlerReplaceFiles::OLD_SUFFIX = L".kyrold";

namespace {

// A copy of the file under a new name (created or truncated).
bool CopyFile(const std::wstring& from, const std::wstring& to)
{
    constexpr int kPiece = 1024 * 1024;
    CKyrFile source;
    CKyrFile target;
    if (!KyrOpenFileWait(from, source, false, true) || !KyrOpenFileForWriteWait(to, target))
        return false;
    std::vector<char> buffer(kPiece);
    for (;;) {
        const int got = source.Read(buffer.data(), kPiece);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        // A short write, as on a full disk, fails the copy; the caller then leaves the original
        // under its name.
        if (target.Write(buffer.data(), got) != got)
            return false;
    }
}

} // namespace

void CKyrUpdClientHandlerReplaceFiles::SortUpdaterFiles(TFileList& files)
{
    // Letter case is ignored, and the stable sort keeps paths that differ only in case in the
    // order the storage gave them.
    std::stable_sort(files.begin(), files.end(),
                     [](const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& a, const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& b) {
                         return CKyrStrConversion::CompareNoCase(a->m_path, b->m_path) < 0;
                     });
}

void CKyrUpdClientHandlerReplaceFiles::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    if (engine.GetParams().m_debugDisableFileOperations) {
        REPLACE_LOG(KYR_LOG_WARNING, "File replacement is skipped due to debug cfg");
        return;
    }
    IKyrUpdClientStorage& storage = engine.GetStorage();
    m_buildInfo = storage.GetValidBuildInfo();
    if (m_buildInfo == nullptr) {
        KyrAssert(m_buildInfo != NULL);
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    TFileList files;
    storage.GetChangedFiles(m_forUpdater, files);
    // Only the launcher's files are sorted; the game's are replaced in the storage's order.
    if (m_forUpdater)
        SortUpdaterFiles(files);
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : files) {
        // An error meanwhile (the folder's lock left its name, say) stops the replacement between
        // two files.
        if (!PollSignals(threadStopEvent))
            return;
        if (!ReplaceFile(*file)) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR, KyrUpdFileErrorCause(KyrUpdFullPath(file->m_path)));
            return;
        }
    }
}

bool CKyrUpdClientHandlerReplaceFiles::ReplaceFile(const CKyrBuildInfoUpdatingFile& file)
{
    const std::wstring path = KyrUpdFullPath(file.m_path);
    const std::wstring workCopy = path + CKyrUpdClientMissingBlock::WORK_COPY_SUFFIX;
    const std::wstring temp = path + TEMP_SUFFIX;
    const std::wstring old = path + OLD_SUFFIX;
    const int numBlocks = m_buildInfo->CalcBlockCount(file.m_size);

    // This check comes before the rename so that an incomplete copy keeps its work name, under
    // which the next run can complete it.
    if (!CheckWorkCopyComplete(workCopy, file.m_size, numBlocks))
        return false;
    if (!KyrUpdClearWrongKind(temp) || !KyrMoveFileWait(temp, workCopy, false, true))
        return false;
    // FinishWorkCopy sets this from the first bytes of the content; it is used below only when no
    // earlier file exists.
    bool program = false;
    if (!FinishWorkCopy(temp, file.m_size, numBlocks, program))
        return false;

    bool exists = false;
    DWORD attributes = 0;
    if (!KyrGetAttributesWait(path, &exists, &attributes))
        return false;
    // A folder where the file belongs goes with what it holds (a link stays for the rename to replace).
    if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY) {
        if (!KyrUpdClearWrongKind(path))
            return false;
        exists = false;
    }
    if (exists)
        return ReplaceExisting(path, temp, old, attributes);
    // A new file has no predecessor whose mode could be copied, so a program gets its execute bit
    // here, before it appears under its final name.
    if (program && !KyrFileSystem().SetExecutable(temp)) {
        REPLACE_LOG(KYR_LOG_ERROR, "Failed to let the program file run, error: %i, file: %ls",
                    static_cast<int>(KyrGetLastError()), temp.c_str());
        return false;
    }
    return KyrMoveFileWait(path, temp, false, false);
}

bool CKyrUpdClientHandlerReplaceFiles::CheckWorkCopyLength(CKyrFile& file, const std::wstring& path, int64_t size,
                                                           int numBlocks)
{
    // One flag byte per block follows the content: 2500000 bytes in 3 blocks make a work copy of
    // 2500003 bytes.
    const int64_t expected = size + numBlocks;
    const int64_t found = file.GetSize();
    if (found < 0)
        return false;
    if (found != expected) {
        REPLACE_LOG(KYR_LOG_ERROR, "Invalid file size. Path: %ls, expected: %lld, found: %lld", path.c_str(),
                    static_cast<long long>(expected), static_cast<long long>(found));
        // A wrong length is recorded as UNKNOWN_ERROR here, and the false result makes Execute
        // record FILE_ERROR as well. A size that cannot be read leads to FILE_ERROR alone.
        m_engine->SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return false;
    }
    return true;
}

bool CKyrUpdClientHandlerReplaceFiles::CheckWorkCopyComplete(const std::wstring& workCopy, int64_t size,
                                                             int numBlocks)
{
    CKyrFile file;
    if (!KyrOpenFileWait(workCopy, file, false, true))
        return false;
    if (!CheckWorkCopyLength(file, workCopy, size, numBlocks))
        return false;
    // Without blocks there are no flags to read; the length check has already shown that the copy
    // is as long as the content.
    if (numBlocks == 0)
        return true;
    // Only a copy that holds every block may become the file; one that does not stays for the next
    // run to complete.
    std::vector<char> flags(static_cast<size_t>(numBlocks));
    // The flags begin right behind the content, at offset size.
    if (file.Seek(size, FILE_BEGIN) != size || file.Read(flags.data(), numBlocks) != numBlocks)
        return false;
    const long missing = std::count(flags.begin(), flags.end(), 0);
    if (missing != 0) {
        REPLACE_LOG(KYR_LOG_ERROR, "Work copy is not complete. Path: %ls, missing blocks: %ld", workCopy.c_str(),
                    missing);
        return false;
    }
    return true;
}

bool CKyrUpdClientHandlerReplaceFiles::FinishWorkCopy(const std::wstring& temp, int64_t size, int numBlocks,
                                                      bool& program)
{
    program = false;
    CKyrFile file;
    if (!KyrOpenFileWait(temp, file, true, true))
        return false;
    // Checked again under the new name, because the cut below relies on the tail being exactly the
    // flags.
    if (!CheckWorkCopyLength(file, temp, size, numBlocks))
        return false;
    char head[4] = {};
    // Limited by the content's size: reading 4 bytes of a 3-byte file would take a flag byte for
    // content.
    const int headSize = static_cast<int>(std::min<int64_t>(size, sizeof(head)));
    if (headSize > 0 && file.Read(head, headSize) != headSize)
        return false;
    program = KyrIsProgramImage(head, static_cast<size_t>(headSize));
    // SetEndOfFile cuts at the current position, so the seek must come first. A copy of 1001 bytes
    // with one block ends up with 1000.
    return file.Seek(size, FILE_BEGIN) == size && file.SetEndOfFile();
}

bool CKyrUpdClientHandlerReplaceFiles::ReplaceExisting(const std::wstring& path, const std::wstring& temp,
                                                       const std::wstring& old, DWORD attributes)
{
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // For a link both steps are skipped: neither its attributes nor its mode are carried over, and
    // the rename replaces the link itself.
    if (!link) {
        // The previous version keeps normal attributes, and the new one its access rights.
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !CKyrFile::SetNormalAttributes(path))
            return false;
        if (!KyrFileSystem().CopyFileMode(path, temp)) {
            REPLACE_LOG(KYR_LOG_ERROR, "Failed to copy the access rights, error: %i, file: %ls, newFile: %ls",
                        static_cast<int>(KyrGetLastError()), path.c_str(), temp.c_str());
            return false;
        }
    }
    // A previous version left by an earlier update makes way for this one (so does a folder or a link
    // in its place).
    if (!KyrUpdClearWrongKind(old) || !KyrDeleteFileWait(old))
        return false;
    // With the link made, the previous content has two names. The rename takes only path away from
    // it, so it lives on under old.
    if (KyrFileSystem().CreateHardLink(path, old))
        return KyrMoveFileWait(path, temp, false, false); // one rename: the file is old until it is new
    // Kept at once, as later calls may change the last error, and both the test and the log line
    // need this one.
    const DWORD linkError = KyrGetLastError();
    if (KyrIsMissingFileError(linkError))
        return KyrMoveFileWait(path, temp, false, false); // the file went away meanwhile

    // No second name here: the previous version is copied aside, and the file keeps its name until
    // the new one takes it.
    REPLACE_LOG(KYR_LOG_LINE, "No link to the previous version (error %i), it is copied. Path: %ls",
                static_cast<int>(linkError), path.c_str());
    // If the copy fails, path has not been touched and still holds the previous version.
    if (!CopyFile(path, old))
        return false;
    return KyrMoveFileWait(path, temp, false, false);
}
