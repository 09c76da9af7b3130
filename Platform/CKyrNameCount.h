#pragma once
// CKyrNameCount: tells whether a file opened by its name in a folder has that name alone, while
// other users may add and remove names in the folder (members of a granted install folder). A file
// with a name elsewhere may be anyone's (a member may give any file she may write, another player's
// included, a name in the folder), and what is done to it is done to it everywhere.
//
// Neither the count the open descriptor shows nor a look at the name can tell it alone: while a
// member removes a second name the system lowers the file's count before the name leaves the
// folder, so for a moment the name still names the file and the count says one, though its other
// name lies elsewhere. So the folder is watched (the system's reports of names coming and going,
// inotify) from before the counts are taken; after them the folder's listing is read once, which
// waits for every change of its names under way to end, and with it for its report. A report of the
// name, or lost reports, means the name changed around the counts: the answer is then that it cannot
// be told. Without the system's reports (this user's watches are used up) nothing can be told.
//
// One watch at a time: the folder of the last question; a question about another folder moves it.
// One thread at a time; the folders given are borrowed for the call.

#include <sys/stat.h>

class CKyrNameCount
{
public:
    CKyrNameCount();
    ~CKyrNameCount();
    CKyrNameCount(const CKyrNameCount&) = delete;
    CKyrNameCount& operator=(const CKyrNameCount&) = delete;

    // How many names the file has that was opened through name in the folder open at folder (O_PATH
    // will do; the name not followed), opened its fstat, taken after the open: 1 when that name is
    // its only one; more when it has others; 0 when the name no longer names it, changed while it was
    // counted, or the count cannot be told.
    unsigned NamesOf(int folder, const char* name, const struct stat& opened);

private:
    // Watches the folder, the last one's watch given up; false when it cannot be watched.
    bool Watch(int folder);
    // Reads the reports that came; whether one names the name, or reports were lost. At most a few
    // reads: a folder whose names keep changing answers that they changed.
    bool NameChanged(const char* name);

    int m_inotify = -1;
    // The watched folder's watch, and the folder opened for reading its listing.
    int m_watch = -1;
    int m_listing = -1;
};
