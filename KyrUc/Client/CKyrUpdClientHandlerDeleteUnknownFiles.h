#pragma once
// CKyrUpdClientHandlerDeleteUnknownFiles: removes from the install folder every file the build
// information does not know, and every folder left empty (never the install folder itself). Spared:
// the files of every application of the build, exactly as the build spells them (a copy that
// differs in letter case is a file of its own here and goes), the build-information file and the
// kept files and folders (letter case aside; a kept folder is not entered), and the log file this
// process is writing. Symbolic links are never followed: an unknown link is removed itself and
// its target left alone, so nothing outside the install folder is touched. An entry whose name
// holds a backslash cannot be named in a path and is left alone, and so is what this user may not list
// or remove (another user's folder closed to it, or what the system keeps from every user: an
// immutable entry): the update goes on. The log names the first few entries left alone, each with
// its cause, and counts the rest.
//
// Runs on the engine's event-handler thread, polling the thread's and the engine's stop events
// before every entry; does nothing when the start parameters disable file operations.

#include <cstdint>
#include <string>

#include "KyrUc/Client/CKyrUpdClientHandler.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"

class CKyrUpdClientHandlerDeleteUnknownFiles : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override;

private:
    // Walks the folder F (relative path R, empty for the install folder); empty tells whether it
    // holds nothing any more. False on a failure (FILE_ERROR recorded) or a stop signal.
    bool DeleteInFolder(CKyrMtEvent* threadStopEvent, const CKyrBuildInfo& buildInfo, const std::wstring& folder,
                        const std::wstring& relative, bool& empty);
    // FILE_ERROR with a cause that names the step ("list", "remove"), the entry and the last error;
    // always false.
    bool FileError(const char* step, const std::wstring& path);
    // After a step on the entry failed: one this user may not take (access denied, what the repair
    // could not mend) is left and named with its cause, and the walk goes on (empty becomes false):
    // another user's rights keep it out, or the system does (KyrSystemDenial: an immutable entry);
    // any other failure is FileError's. False to end the walk.
    bool LeaveOrFail(const char* step, const std::wstring& path, bool& empty);
    // Counts one more entry left alone; whether the log names it.
    bool NamesLeftAlone();

    // The log file being written, separators unified; set at the start of Execute.
    std::wstring m_currentLog;
    // Entries left alone in this run (a name that cannot be a path, what this user may not list or
    // remove); the first MAX_LEFT_ALONE_LINES are named in the log, the rest counted.
    static constexpr uint64_t MAX_LEFT_ALONE_LINES = 8;
    uint64_t m_leftAlone = 0;
};
