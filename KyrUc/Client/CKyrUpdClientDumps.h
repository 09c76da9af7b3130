#pragma once
// CKyrUpdClientDumps: collects what the engine uploads of earlier crashes: crash dumps ("*.dmp")
// from the folder "!dmp" and backed-up logs ("*.log") from "LogBackups", both under the install
// folder, each compressed as one gzip member. The same walk keeps both folders small: a file that
// is no candidate (wrong type, empty, too large, born in the future or older than the age limit, a
// name that is no valid file name, a symbolic link: only the link goes) is deleted, and so are the
// oldest files beyond the count limit.
// The current log (the excluded path) is never collected and never deleted. Files that were
// collected are deleted only once the server has taken them (DeleteCollected after the reply), or
// when together they exceed the summary limit.
//
// Limits: a count, size or summary limit of 0 (or less) collects nothing and deletes nothing: a
// count limit of 0 leaves its folder alone, a file-size or summary limit of 0 leaves both. The age
// limit in days selects by the file's creation time (its birth time where the file system keeps
// one, else its last write); 0 applies no age limit.
//
// One collector per run of the SendDumps handler, on the engine's event thread. The single-file
// compression is shared with the SendError handler and may run on any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RpcArgs/CKyrRpcArgsUpdate.h"

struct SKyrUpdClientEngineParams;

// One file found by a scan.
struct SKyrDumpFile
{
    std::wstring m_name; // without folder
    int64_t m_creationTime = 0; // file time (100 ns since 1601)
    int m_size = 0;
};

class CKyrUpdClientDumps
{
public:
    struct SLimits
    {
        int m_maxNumDumps = 0;
        int m_maxNumLogs = 0;
        int m_maxDaysOld = 0;
        int m_maxFileSize = 0;
        int m_maxSumSize = 0;
    };

    // The folders come from the environment's root folder.
    CKyrUpdClientDumps(const std::wstring& excludedPath, bool checkDumps, bool forceLogs, const SLimits& limits);
    // From the engine's start parameters (the current log, the two flags and the five limits).
    explicit CKyrUpdClientDumps(const SKyrUpdClientEngineParams& params);

    // The upload: the newest dumps up to their count when dumps are asked for, then the newest logs
    // up to theirs when logs are forced or a dump was taken; then the summary check.
    void Collect();
    // The clean-up after a reported problem: nothing is collected; every dump goes and the logs
    // beyond their count.
    void CollectForError();
    // Keeps a folder of logs within the limits as the clean-up after a problem keeps LogBackups: its
    // files that are no candidates go, and so do the oldest candidates beyond the count limit. The
    // excluded path stays, and so does every file that keep, given its name, keeps (a log another
    // run still writes). For logs no upload takes: those that runs keep in the user's state folder.
    static void TrimLogs(const std::wstring& folder, const std::wstring& excludedPath, const SLimits& limits,
                         const std::function<bool(const std::wstring& name)>& keep);
    // Every file of the folder with the extension: candidates sorted newest first (then by name)
    // into entries, the rest deleted. False when the folder cannot be listed (a missing folder is an empty one).
    bool ScanFolder(const std::wstring& folder, const std::wstring& extension, std::vector<SKyrDumpFile>& entries);
    // Above the summary limit everything collected is deleted and nothing is sent.
    void CheckSummarySize();
    // Moves the collected dumps and logs into the call's arguments (the files stay known for
    // DeleteCollected).
    void FillRpcArgs(std::vector<CKyrRpcArgs::CUsCrashDump>& dumps, std::vector<CKyrRpcArgs::CUsLogFile>& logs);
    // Deletes every collected file.
    void DeleteCollected();

    // The whole file as one gzip member. False (with a log line) when the file cannot be opened or
    // read, is empty or larger than maxSize, or cannot be compressed.
    static bool CompressFile(const std::wstring& path, int64_t maxSize, std::vector<char>& zip);

    const std::vector<CKyrRpcArgs::CUsCrashDump>& GetDumps() const { return m_dumps; }
    const std::vector<CKyrRpcArgs::CUsLogFile>& GetLogs() const { return m_logs; }
    const std::wstring& GetDumpsFolder() const { return m_dumpsFolder; }
    const std::wstring& GetLogsFolder() const { return m_logsFolder; }

    // A compressed file of this size or more is never sent.
    static constexpr int MAX_ZIP_SIZE = 1048576;

private:
    // The first n entries compressed into the records, the rest deleted.
    template <class TRecord>
    void CompressEntries(const std::wstring& folder, const std::vector<SKyrDumpFile>& entries, int n,
                         std::vector<TRecord>& records);
    void CompressDumps(const std::vector<SKyrDumpFile>& entries, int n);
    void CompressLogs(const std::vector<SKyrDumpFile>& entries, int n);
    // The logs folder's candidates beyond the count go (CollectForError's rule).
    void TrimLogsFolder();
    // The excluded path, or a file whose name m_keep keeps: never collected, never deleted.
    bool IsExcluded(const std::wstring& path) const;
    // The retrying delete, except for the excluded path.
    void DeleteFile(const std::wstring& path) const;
    // Whether the limits allow any work at all.
    bool LimitsAllowWork() const;

    // Set at construction.
    std::wstring m_dumpsFolder;
    std::wstring m_logsFolder;
    std::wstring m_excludedPath;
    bool m_checkDumps;
    bool m_forceLogs;
    SLimits m_limits;
    std::function<bool(const std::wstring& name)> m_keep;

    // What was collected: the compressed files and their paths.
    std::vector<CKyrRpcArgs::CUsCrashDump> m_dumps;
    std::vector<CKyrRpcArgs::CUsLogFile> m_logs;
    std::vector<std::wstring> m_collectedPaths;
};
