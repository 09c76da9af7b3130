#include "KyrUc/Client/CKyrUpdClientHandlerCheckFiles.h"

#include <algorithm>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrFile.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrRandom.h"

#define CHECK_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

namespace {

// A new work copy is sized by moving the file pointer in steps of this many bytes, with this many
// zero bytes written after each step that leaves more to go.
constexpr int64_t kSizingStep = 64 * 1024 * 1024;
constexpr int kSizingWrite = 1024;
// Blocks are read and hashed in pieces of at most this size, whatever the build's block size.
constexpr int kReadPiece = 1024 * 1024;

// The fraction done of a total that may be zero (an empty list, or only empty files).
float Fraction(int64_t done, int64_t total) { return total > 0 ? static_cast<float>(double(done) / double(total)) : 1.0f; }

} // namespace

std::vector<int> CKyrUpdClientHandlerCheckFiles::PickSampleBlocks(int numBlocks)
{
    const int k = std::min(std::max(numBlocks, 0), MAX_SAMPLE_BLOCKS);
    std::vector<int> indices;
    for (int i = 0; i < k; ++i)
        indices.push_back(i);
    if (numBlocks > MAX_SAMPLE_BLOCKS) {
        indices[MAX_SAMPLE_BLOCKS - 1] = numBlocks - 1;
        IKyrEnv* env = KyrEnv();
        IKyrRandom* random = env != nullptr ? env->GetRandom() : nullptr;
        for (int place = 1; place <= 3 && random != nullptr; ++place) {
            int drawn = random->RandomInt(1, numBlocks - 1);
            if (std::find(indices.begin(), indices.end(), drawn) == indices.end())
                indices[static_cast<size_t>(place)] = drawn;
        }
    }
    std::sort(indices.begin(), indices.end());
    return indices;
}

bool CKyrUpdClientHandlerCheckFiles::FileError()
{
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR, KyrUpdFileErrorCause());
    return false;
}

void CKyrUpdClientHandlerCheckFiles::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    IKyrUpdClientStorage& storage = engine.GetStorage();
    // The game's part survived a reconnect with its results complete: nothing to check again.
    if (storage.CanSkipFileCheck())
        return;

    m_buildInfo = storage.GetValidBuildInfo();
    if (m_buildInfo == nullptr) {
        KyrAssert(m_buildInfo != NULL);
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    if (!m_providerAcquired) {
        if (!m_provider.Acquire(false)) {
            engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
            return;
        }
        m_providerAcquired = true;
    }
    OnProgress(0.0f);

    TFileList needingUpdate;
    TFileList intact;
    if (!BuildChangedFiles(threadStopEvent, needingUpdate, intact)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    if (!PollSignals(threadStopEvent))
        return;
    storage.SetChangedFiles(needingUpdate, m_forUpdater);

    TBlockList missing;
    TBlockList held;
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : intact) {
        const int numBlocks = m_buildInfo->CalcBlockCount(file->m_size);
        for (int i = 0; i < numBlocks; ++i)
            held.push_back(new CKyrUpdClientMissingBlock(file, i));
    }
    OnProgress(0.7f);

    if (!CheckWorkCopies(threadStopEvent, needingUpdate, missing, held)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    if (!PollSignals(threadStopEvent))
        return;
    if (!storage.SetMissingBlocks(missing, held, m_forUpdater)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    OnProgress(1.0f);
}

bool CKyrUpdClientHandlerCheckFiles::BuildChangedFiles(CKyrMtEvent* threadStopEvent, TFileList& needingUpdate,
                                                       TFileList& intact)
{
    const SKyrUpdClientEngineParams& params = m_engine->GetParams();
    const std::vector<int> appIds = m_forUpdater ? std::vector<int>{params.m_updaterAppId} : params.m_appIds;
    CHECK_LOG(KYR_LOG_LINE, "Build list of changed files");

    TFileList files;
    if (!m_buildInfo->GetFilesOfApps(appIds, files))
        return false;
    const int64_t sampleBytes = int64_t(MAX_SAMPLE_BLOCKS) * m_buildInfo->m_hashedBlockSize;
    int64_t total = 0;
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : files)
        total += std::min(file->m_size, sampleBytes);

    const int numFiles = static_cast<int>(files.size());
    int64_t done = 0;
    for (int index = 0; index < numFiles; ++index) {
        const CKyrBuildInfoUpdatingFile& file = *files[static_cast<size_t>(index)];
        const int64_t weight = std::min(file.m_size, sampleBytes);
        OnCheckProgress(numFiles, total, index, done, file.m_path, weight);
        bool needsUpdate = false;
        if (!CheckFile(threadStopEvent, file, needsUpdate))
            return false;
        (needsUpdate ? needingUpdate : intact).push_back(files[static_cast<size_t>(index)]);
        if (!PollSignals(threadStopEvent))
            return true; // Execute's next look ends the run quietly
        done += weight;
        OnProgress(0.7f * Fraction(done, total));
    }
    CHECK_LOG(KYR_LOG_LINE, "%i files require update", static_cast<int>(needingUpdate.size()));
    return true;
}

bool CKyrUpdClientHandlerCheckFiles::DeleteBadFile(const std::wstring& path)
{
    if (m_forUpdater || m_engine->GetParams().m_debugDisableFileOperations)
        return true;
    return KyrDeleteFileWait(path) || FileError();
}

bool CKyrUpdClientHandlerCheckFiles::CheckFile(CKyrMtEvent* threadStopEvent, const CKyrBuildInfoUpdatingFile& entry,
                                               bool& needsUpdate)
{
    needsUpdate = false;
    const std::wstring path = KyrUpdFullPath(entry.m_path);
    CKyrFile file;
    if (!KyrOpenFileWait(path, file, false, false)) {
        const DWORD error = KyrGetLastError();
        if (error == ERROR_CANT_RESOLVE_FILENAME || error == ERROR_DIRECTORY) {
            // A link or a folder in place of the file (it goes: the link itself, the folder with what
            // it holds), or a link in place of one of its folders (made real with the work copy):
            // either way the file is downloaded.
            CHECK_LOG(KYR_LOG_WARNING, "File is a %s. Path: %ls",
                      error == ERROR_DIRECTORY ? "folder" : "link or lies behind one", path.c_str());
            needsUpdate = true;
            return m_engine->GetParams().m_debugDisableFileOperations || KyrUpdClearWrongKind(path) || FileError();
        }
        if (error == ERROR_ACCESS_DENIED && !m_forUpdater) {
            // A game file this user may not read (another user's, closed to it) cannot be checked:
            // it goes as a bad one does, where this user may change its folder.
            CHECK_LOG(KYR_LOG_WARNING, "File may not be read by this user, it is downloaded anew. Path: %ls", path.c_str());
            (void)CKyrFile::TakeLastFailure();
            needsUpdate = true;
            return DeleteBadFile(path);
        }
        if (!KyrIsMissingFileError(KyrGetLastError()))
            return FileError();
        (void)CKyrFile::TakeLastFailure(); // a missing file is no failure here
        CHECK_LOG(KYR_LOG_LINE, "File does not exist. Path: %ls", path.c_str());
        needsUpdate = true;
        return true;
    }
    const int64_t size = file.GetSize();
    if (size < 0)
        return FileError();
    if (size != entry.m_size) {
        CHECK_LOG(KYR_LOG_LINE, "Invalid file size. Path: %ls, expected: %lld, found: %lld", path.c_str(),
                  static_cast<long long>(entry.m_size), static_cast<long long>(size));
        needsUpdate = true;
        file.Close();
        return DeleteBadFile(path);
    }
    for (int block : PickSampleBlocks(m_buildInfo->CalcBlockCount(entry.m_size))) {
        bool intact = false;
        if (!CheckBlock(file, entry, block, intact))
            return false;
        if (!intact) {
            needsUpdate = true;
            file.Close();
            return DeleteBadFile(path);
        }
        if (!PollSignals(threadStopEvent))
            return true; // the walk ends at its next look
    }
    return true;
}

bool CKyrUpdClientHandlerCheckFiles::CheckBlock(CKyrFile& file, const CKyrBuildInfoUpdatingFile& entry, int block,
                                                bool& intact)
{
    intact = false;
    const int64_t blockOffset = int64_t(block) * m_buildInfo->m_hashedBlockSize;
    KyrAssert(blockOffset < entry.m_size);
    const int64_t length = std::min<int64_t>(m_buildInfo->m_hashedBlockSize, entry.m_size - blockOffset);
    const int64_t hashOffset = int64_t(block) * CKyrBuildInfo::HASH_SIZE_BYTES;
    if (blockOffset >= entry.m_size || hashOffset + CKyrBuildInfo::HASH_SIZE_BYTES > int64_t(entry.m_hashes.size())) {
        KyrAssert(hashOffset + CKyrBuildInfo::HASH_SIZE_BYTES <= (int)entry.m_hashes.size());
        return FileError();
    }
    if (file.Seek(blockOffset, FILE_BEGIN) != blockOffset)
        return FileError();

    // Read and hashed piece by piece: a build's block size does not decide how much memory this takes.
    CKyrCrHash hash;
    if (!hash.Create(m_provider))
        return FileError();
    m_buffer.resize(static_cast<size_t>(std::min<int64_t>(length, kReadPiece)));
    for (int64_t done = 0; done < length;) {
        const int piece = static_cast<int>(std::min<int64_t>(length - done, kReadPiece));
        if (file.Read(m_buffer.data(), piece) != piece || !hash.HashData(m_buffer.data(), piece))
            return FileError();
        done += piece;
    }
    std::vector<char> value;
    if (!hash.GetValue(value))
        return FileError();
    KyrAssert((int)value.size() == CKyrBuildInfo::HASH_SIZE_BYTES);
    intact = std::equal(value.begin(), value.end(), entry.m_hashes.begin() + hashOffset,
                        entry.m_hashes.begin() + hashOffset + CKyrBuildInfo::HASH_SIZE_BYTES);
    if (!intact) {
        CHECK_LOG(KYR_LOG_LINE, "File contains invalid data. Path: %ls, offset: %lld", file.GetPath().c_str(),
                  static_cast<long long>(blockOffset));
    }
    return true;
}

bool CKyrUpdClientHandlerCheckFiles::CheckWorkCopies(CKyrMtEvent* threadStopEvent, const TFileList& needingUpdate,
                                                     TBlockList& missing, TBlockList& held)
{
    int64_t total = 0;
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : needingUpdate)
        total += file->m_size;
    const int numFiles = static_cast<int>(needingUpdate.size());
    int64_t done = 0;
    for (int index = 0; index < numFiles; ++index) {
        const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file = needingUpdate[static_cast<size_t>(index)];
        OnChangedFile(numFiles, total, index, done, file->m_path, file->m_size);
        bool finished = false;
        if (!CheckWorkCopy(threadStopEvent, file, numFiles, total, index, done, missing, held, finished))
            return false;
        if (!finished || !PollSignals(threadStopEvent))
            return true; // the rest stays unprepared; Execute's next look ends the run quietly
        done += file->m_size;
        OnProgress(0.7f + 0.3f * Fraction(done, total));
    }
    return true;
}

bool CKyrUpdClientHandlerCheckFiles::CreateWorkCopy(const CKyrBuildInfoUpdatingFile& entry,
                                                    const std::wstring& workCopy, int numFiles, int64_t total,
                                                    int index, int64_t weightDone)
{
    CKyrFile file;
    if (!KyrOpenFileForWriteWait(workCopy, file))
        return FileError();
    // The content is not written: moving the pointer past the end and writing a little makes the
    // file that long, zero-filled, without writing every byte.
    const int64_t size = entry.m_size;
    const std::vector<char> zeros(kSizingWrite, 0);
    for (int64_t position = 0; position < size;) {
        OnCheckResult(numFiles, total, index, weightDone, entry.m_path, entry.m_size, size, position);
        const int64_t step = std::min(size - position, kSizingStep);
        if (file.Seek(step, FILE_CURRENT) != position + step)
            return FileError();
        position += step;
        if (size - position > kSizingWrite) {
            if (file.Write(zeros.data(), kSizingWrite) != kSizingWrite)
                return FileError();
            position += kSizingWrite;
        }
    }
    const int numBlocks = m_buildInfo->CalcBlockCount(size);
    if (numBlocks > 0) {
        const std::vector<char> flags(static_cast<size_t>(numBlocks), 0);
        if (file.Seek(size, FILE_BEGIN) != size || file.Write(flags.data(), numBlocks) != numBlocks)
            return FileError();
    }
    return true;
}

bool CKyrUpdClientHandlerCheckFiles::CheckWorkCopy(CKyrMtEvent* threadStopEvent,
                                                   const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& entry, int numFiles,
                                                   int64_t total, int index, int64_t weightDone, TBlockList& missing,
                                                   TBlockList& held, bool& done)
{
    done = false;
    const int64_t size = entry->m_size;
    const int numBlocks = m_buildInfo->CalcBlockCount(size);
    const std::wstring workCopy = KyrUpdFullPath(entry->m_path) + CKyrUpdClientMissingBlock::WORK_COPY_SUFFIX;
    std::vector<char> flags(static_cast<size_t>(numBlocks), 0);

    // Its folders are made real first: a link planted in place of one is replaced by a folder.
    if (!KyrUpdCreateFolders(CKyrFile::GetParentFolder(workCopy)))
        return FileError();
    // A work copy that is a symbolic link would have the download write wherever it points; one that
    // is a folder could never be opened.
    if (!KyrUpdClearWrongKind(workCopy))
        return FileError();

    CKyrFile file;
    if (!KyrOpenFileWait(workCopy, file, true, false)) {
        if (!KyrIsMissingFileError(KyrGetLastError()))
            return FileError();
        (void)CKyrFile::TakeLastFailure(); // a missing work copy is no failure: it is made now
        if (!CreateWorkCopy(*entry, workCopy, numFiles, total, index, weightDone))
            return false;
    } else {
        const int64_t expected = size + numBlocks;
        const int64_t found = file.GetSize();
        if (found < 0)
            return FileError();
        if (found == expected) {
            if (numBlocks > 0 &&
                (file.Seek(size, FILE_BEGIN) != size || file.Read(flags.data(), numBlocks) != numBlocks))
                return FileError();
            // Every block the copy claims is verified: one written for an older build, or damaged
            // since, loses its flag and is downloaded again.
            bool cleared = false;
            for (int i = 0; i < numBlocks; ++i) {
                if (flags[static_cast<size_t>(i)] == 0)
                    continue;
                bool intact = false;
                if (!CheckBlock(file, *entry, i, intact))
                    return false;
                if (!intact) {
                    flags[static_cast<size_t>(i)] = 0;
                    cleared = true;
                }
                if (!PollSignals(threadStopEvent))
                    return true;
            }
            if (cleared && (file.Seek(size, FILE_BEGIN) != size || file.Write(flags.data(), numBlocks) != numBlocks))
                return FileError();
        } else {
            CHECK_LOG(KYR_LOG_LINE, "Invalid file size. Path: %ls, expected: %lld, found: %lld", workCopy.c_str(),
                      static_cast<long long>(expected), static_cast<long long>(found));
            if (file.Seek(size, FILE_BEGIN) != size)
                return FileError();
            if (numBlocks > 0 && file.Write(flags.data(), numBlocks) != numBlocks)
                return FileError();
            if (!file.SetEndOfFile())
                return FileError();
        }
    }

    for (int i = 0; i < numBlocks; ++i)
        (flags[static_cast<size_t>(i)] != 0 ? held : missing).push_back(new CKyrUpdClientMissingBlock(entry, i));
    done = true;
    return true;
}
