/*
 * Picks the crash dumps and logs to upload, compresses them in memory and prunes their folders on
 * the way. Collect drops earlier results, then scans, sorts and compresses the dumps, then the
 * logs, and checks the total last. The caller takes the records with FillRpcArgs and calls
 * DeleteCollected after the server's reply; that works from m_collectedPaths, which FillRpcArgs
 * leaves filled. CollectForError and TrimLogs use the same scan but only delete. Deletions go
 * through DeleteFile, which spares the excluded path and the names m_keep holds on to.
 */
#include "KyrUc/Client/CKyrUpdClientDumps.h"

#include <algorithm>
#include <cinttypes>
#include <cwctype>

#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Client/SKyrUpdClientEngineParams.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrFileFinder.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrGzip.h"
#include "Platform/KyrLogDefs.h"

#define DUMPS_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

namespace {

// File times count 100 ns units, 10000000 to the second, so a day is 864000000000.
constexpr int64_t kFileTimeDay = 24LL * 3600 * 10000000;
// Longer age limits are as good as none; capping them keeps the product in 64 bits.
constexpr int kMaxDaysOldCap = 1000000;

// For comparisons of paths: one separator, no letter case.
std::wstring Folded(const std::wstring& path)
{
    // Works on the text alone: "C:/Logs/A.LOG" becomes "c:\logs\a.log", but relative parts and
    // links are not resolved, so two spellings of one file can still differ.
    std::wstring result = path;
    for (wchar_t& c : result)
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return result;
}

int64_t ToInt64(const FILETIME& time)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

bool HasExtension(const std::wstring& name, const std::wstring& extension)
{
    // The last dot decides: "a.log.DMP" has the extension "dmp", and a name without a dot matches
    // nothing.
    const size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && Folded(name.substr(dot + 1)) == Folded(extension);
}

} // namespace

CKyrUpdClientDumps::CKyrUpdClientDumps(const std::wstring& excludedPath, bool checkDumps, bool forceLogs,
                                       const SLimits& limits)
    : m_dumpsFolder(KyrUpdRootFolder() + L"\\" + L"!dmp"), m_logsFolder(KyrUpdRootFolder() + L"\\" + L"LogBackups"),
      m_excludedPath(excludedPath), m_checkDumps(checkDumps), m_forceLogs(forceLogs), m_limits(limits)
{
}

// The braces fill SLimits by position and all its fields are int, so reordering them would swap
// limits without a compile error. m_logUploadLimit becomes the file-size limit for dumps as well
// as logs.
CKyrUpdClientDumps::CKyrUpdClientDumps(const SKyrUpdClientEngineParams& params)
    : CKyrUpdClientDumps(params.m_pathCurrentLog, params.m_checkDumps, params.m_forceLogs,
                         SLimits{params.m_maxNumDumps, params.m_maxNumLogs, params.m_maxDaysOld,
                                 params.m_logUploadLimit, params.m_maxSumSize})
{
}

// The count limits are not tested here because each switches off only its own folder; the callers
// test them before scanning.
bool CKyrUpdClientDumps::LimitsAllowWork() const
{
    // A size limit of 0 would make every non-empty file a non-candidate and delete it unsent.
    return m_limits.m_maxFileSize > 0 && m_limits.m_maxSumSize > 0;
}

void CKyrUpdClientDumps::Collect()
{
    DUMPS_LOG(KYR_LOG_LINE, "Check dumps: %i, force logs: %i, numDumps: %i, numLogs: %i, daysOld: %i, fileSize: %i, sumSize: %i",
              m_checkDumps ? 1 : 0, m_forceLogs ? 1 : 0, m_limits.m_maxNumDumps, m_limits.m_maxNumLogs,
              m_limits.m_maxDaysOld, m_limits.m_maxFileSize, m_limits.m_maxSumSize);
    // Cleared before the limits are looked at, so a run that may do no work cannot offer the
    // results of an earlier one.
    m_dumps.clear();
    m_logs.clear();
    m_collectedPaths.clear();
    if (!LimitsAllowWork())
        return;

    std::vector<SKyrDumpFile> entries;
    // The scan stands before m_checkDumps on purpose: non-candidates are deleted even when no
    // dumps are asked for. Dumps beyond the count go only when CompressDumps runs.
    if (m_limits.m_maxNumDumps > 0 && ScanFolder(m_dumpsFolder, L"dmp", entries) && m_checkDumps)
        CompressDumps(entries, m_limits.m_maxNumDumps);

    // ScanFolder appends, so leftover dump names would otherwise be looked for in the logs folder.
    entries.clear();
    // Needs the dumps to be done first. A dump that failed to compress leaves no record and so
    // does not bring the logs along.
    if (m_limits.m_maxNumLogs > 0 && ScanFolder(m_logsFolder, L"log", entries) && (m_forceLogs || !m_dumps.empty()))
        CompressLogs(entries, m_limits.m_maxNumLogs);

    CheckSummarySize();
}

void CKyrUpdClientDumps::CollectForError()
{
    m_dumps.clear();
    m_logs.clear();
    m_collectedPaths.clear();
    if (!LimitsAllowWork())
        return;

    TrimLogsFolder();
    std::vector<SKyrDumpFile> entries;
    // The scan has already deleted the non-candidates, so its entries are the remaining dumps.
    // Subfolders stay.
    if (m_limits.m_maxNumDumps > 0 && ScanFolder(m_dumpsFolder, L"dmp", entries)) {
        for (const SKyrDumpFile& entry : entries)
            DeleteFile(m_dumpsFolder + L"\\" + entry.m_name);
    }
}

void CKyrUpdClientDumps::TrimLogsFolder()
{
    std::vector<SKyrDumpFile> entries;
    if (m_limits.m_maxNumLogs > 0 && ScanFolder(m_logsFolder, L"log", entries)) {
        // Entries are sorted newest first: with a limit of 3 and 5 entries, indexes 3 and 4, the
        // two oldest, go. The limit was tested as positive above, as a negative one would turn
        // into a huge index.
        for (size_t i = static_cast<size_t>(m_limits.m_maxNumLogs); i < entries.size(); ++i)
            DeleteFile(m_logsFolder + L"\\" + entries[i].m_name);
    }
}

void CKyrUpdClientDumps::TrimLogs(const std::wstring& folder, const std::wstring& excludedPath, const SLimits& limits,
                                  const std::function<bool(const std::wstring& name)>& keep)
{
    CKyrUpdClientDumps logs(excludedPath, false, false, limits);
    logs.m_logsFolder = folder;
    logs.m_keep = keep;
    // The size and summary limits must be positive here too, although nothing is summed; otherwise
    // the folder is left as it is.
    if (logs.LimitsAllowWork())
        logs.TrimLogsFolder();
}

bool CKyrUpdClientDumps::ScanFolder(const std::wstring& folder, const std::wstring& extension,
                                    std::vector<SKyrDumpFile>& entries)
{
    const int64_t now = KyrFileTimeNow();
    CKyrFileFinder finder;
    if (!finder.FindFirst(folder + L"\\" + L"*", false))
        return !finder.HasError();
    do {
        const WIN32_FIND_DATAW& data = finder.GetData();
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        const std::wstring path = folder + L"\\" + data.cFileName;
        // Must come before the candidate test: DeleteFile would spare the file from deletion, but
        // not from being collected.
        if (IsExcluded(path))
            continue;
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        const int64_t created = ToInt64(data.ftCreationTime);
        // The multiplication is done in 64 bits. A limit of 30 days gives 25920000000000, and a
        // file exactly that old still counts as young enough.
        const bool tooOld = m_limits.m_maxDaysOld > 0 &&
                            now - created > std::min(m_limits.m_maxDaysOld, kMaxDaysOldCap) * kFileTimeDay;
        // The size test also makes the cast to int below lossless, as m_maxFileSize is itself an
        // int.
        const bool candidate = CKyrStrConversion::IsValidFileName(data.cFileName) && created <= now && !tooOld &&
                               (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                               HasExtension(data.cFileName, extension) && size != 0 &&
                               size <= static_cast<uint64_t>(m_limits.m_maxFileSize);
        if (candidate)
            entries.push_back(SKyrDumpFile{data.cFileName, created, static_cast<int>(size)});
        else
            DeleteFile(path);
    } while (finder.FindNext());
    // FindNext returns false both at the end and on a failure, so the error is asked for after the
    // loop. Callers skip an incomplete list, since its newest files might not be the newest of the
    // folder.
    const bool listed = !finder.HasError();
    // Newest first; files born in the same tick of the file system's clock keep a fixed order.
    std::sort(entries.begin(), entries.end(), [](const SKyrDumpFile& a, const SKyrDumpFile& b) {
        // On equal times the greater name comes first, "b.dmp" before "a.dmp", so the choice of
        // files to keep does not depend on the listing order.
        return a.m_creationTime != b.m_creationTime ? a.m_creationTime > b.m_creationTime : a.m_name > b.m_name;
    });
    return listed;
}

// The count n covers entries, not successes. With n = 3 and the second file failing, entries 0 and
// 2 are recorded and entry 3 is still deleted. The failed file stays on disk and can be tried in a
// later run. TRecord needs m_fileName and m_zip.
template <class TRecord>
void CKyrUpdClientDumps::CompressEntries(const std::wstring& folder, const std::vector<SKyrDumpFile>& entries, int n,
                                         std::vector<TRecord>& records)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::wstring path = folder + L"\\" + entries[i].m_name;
        if (i >= static_cast<size_t>(n)) {
            DeleteFile(path);
            continue;
        }
        std::vector<char> zip;
        if (!CompressFile(path, m_limits.m_maxFileSize, zip))
            continue;
        const int zipSize = static_cast<int>(zip.size());
        // A zip of 1048575 bytes still passes, one of 1048576 does not. The file is not added to
        // m_collectedPaths, so DeleteCollected leaves it.
        if (zipSize >= MAX_ZIP_SIZE) {
            DUMPS_LOG(KYR_LOG_WARNING, "Compressed file is too large. Ignore. Path: %ls, size: %i, zip: %i", path.c_str(),
                      entries[i].m_size, zipSize);
            continue;
        }
        DUMPS_LOG(KYR_LOG_LINE, "Compressed file: %ls, size: %i, zip: %i", path.c_str(), entries[i].m_size, zipSize);
        TRecord& record = records.emplace_back();
        record.m_fileName = CKyrStrConversion::WideToStr(entries[i].m_name);
        record.m_zip = std::move(zip);
        // Added only together with its record, so DeleteCollected removes no file that never got
        // into the upload.
        m_collectedPaths.push_back(path);
    }
}

void CKyrUpdClientDumps::CompressDumps(const std::vector<SKyrDumpFile>& entries, int n)
{
    CompressEntries(m_dumpsFolder, entries, n, m_dumps);
}

void CKyrUpdClientDumps::CompressLogs(const std::vector<SKyrDumpFile>& entries, int n)
{
    CompressEntries(m_logsFolder, entries, n, m_logs);
}

void CKyrUpdClientDumps::CheckSummarySize()
{
    int64_t sum = 0;
    for (const CKyrRpcArgs::CUsCrashDump& dump : m_dumps)
        sum += static_cast<int64_t>(dump.m_zip.size());
    for (const CKyrRpcArgs::CUsLogFile& log : m_logs)
        sum += static_cast<int64_t>(log.m_zip.size());
    // Compares compressed sizes, and a sum equal to the limit passes. With a limit of 1000000,
    // zips of 600000 and 500000 bytes make 1100000 and both files are dropped.
    if (sum <= m_limits.m_maxSumSize)
        return;
    DUMPS_LOG(KYR_LOG_WARNING, "Summary size is exceeded: %i > %i", static_cast<int>(sum), m_limits.m_maxSumSize);
    // Must run before m_collectedPaths is cleared, or the files would stay and could exceed the
    // limit again next time.
    DeleteCollected();
    m_dumps.clear();
    m_logs.clear();
    m_collectedPaths.clear();
}

void CKyrUpdClientDumps::FillRpcArgs(std::vector<CKyrRpcArgs::CUsCrashDump>& dumps,
                                     std::vector<CKyrRpcArgs::CUsLogFile>& logs)
{
    dumps = std::move(m_dumps);
    logs = std::move(m_logs);
    // A moved-from vector has no guaranteed content; clearing makes GetDumps and GetLogs reliably
    // empty afterwards.
    m_dumps.clear();
    m_logs.clear();
}

void CKyrUpdClientDumps::DeleteCollected()
{
    for (const std::wstring& path : m_collectedPaths)
        DeleteFile(path);
}

bool CKyrUpdClientDumps::IsExcluded(const std::wstring& path) const
{
    if (!m_excludedPath.empty() && Folded(path) == Folded(m_excludedPath))
        return true;
    // The keep function gets the bare name: for a path ending in "\x/c.log" it is asked about
    // "c.log".
    const size_t separator = path.find_last_of(L"\\/");
    return m_keep && m_keep(separator == std::wstring::npos ? path : path.substr(separator + 1));
}

void CKyrUpdClientDumps::DeleteFile(const std::wstring& path) const
{
    // Repeats the check so that the rule holds whichever caller comes here. A failed delete is
    // ignored; the file is met again by the next scan.
    if (IsExcluded(path))
        return;
    (void)KyrDeleteFileWait(path);
}

bool CKyrUpdClientDumps::CompressFile(const std::wstring& path, int64_t maxSize, std::vector<char>& zip)
{
    CKyrFile file;
    if (!KyrOpenFileWait(path, file, false, true))
        return false;
    // Measured again on the open file, as a log may have grown or shrunk since the scan. The size
    // is cast to int for the read, so maxSize must not exceed the range of int.
    const int64_t size = file.GetSize();
    if (size <= 0 || size > maxSize) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Unexpected file size: %" PRId64 ", file: %ls", size,
                    KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
        return false;
    }
    std::vector<char> data(static_cast<size_t>(size));
    // A short read counts as a failure, so a file that shrinks meanwhile is not packed with
    // trailing zeros.
    if (file.Read(data.data(), static_cast<int>(size)) != size)
        return false;
    if (!KyrGzipCompress(data, zip)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Failed to create zip, size: %" PRId64 ", file: %ls", size,
                    KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
        return false;
    }
    return true;
}
