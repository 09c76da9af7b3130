#pragma once
// CKyrFileLock: an exclusive lock on a file from TryLock until Unlock or the object's end; while it
// is held every other taker of the same path is refused, whatever its user or process.
//
// The lock is an open-file-description write lock (F_OFD_SETLK) on the regular file that stands at
// the path. It needs a descriptor open for writing, so only a user who may change the file holds
// it. Which files count is decided by what other users cannot change: a lock file counts only when
// its owner is root or the owner of the owning folder (the install folder, given to TryLock), and
// only while it is of the shape a taker makes: an empty regular file with one name, which neither its
// owner nor others may run, with no set-id bit. Every other user can change the mode of a file of hers at any moment, and a
// descriptor someone opened on it meanwhile outlives every change: a file of any other owner counts
// for nothing, whoever holds a lock on it; a second name of a file (a hard link of a program of the
// folder, say) is no lock file either. So only launchers of root and of the folder's owner make lock
// files ("makers"); everyone else only locks theirs. The folders between the owning folder and the
// lock file are held to the same rule: a folder of another owner (or anything but a folder) there
// counts for nothing; a maker moves it aside and makes the folder anew, and a maker makes a missing
// one. Nobody else makes or changes anything on the way: a refused taker leaves the folder as it
// found it.
// - Who may change the owning folder besides its owner (by its access list, its mode bits or its
//   inherited list: the group a grant names, a group the mode lets write, a named user;
//   KyrSharingOf) shares the folder: a lock file made there is theirs to lock too, and nobody
//   else's to open.
// - In a folder nobody else may change, a maker's file is everyone's to read, so that every user can
//   ask whether someone holds it.
// A counting file is never replaced while someone holds its write lock, so no judgement lets a second
// taker in beside a holder. What a holder cannot be kept from is another user moving its file away
// from the name. From the take on, the holder watches the name (and the folders on its way): the
// moment the file leaves it (moved, replaced, removed, or a folder on the way moved), AtItsName is
// false for good, even when the file comes back, and the function given to OnLeavingItsName is
// called, within a second, whatever the holder's owner is doing meanwhile.
//
// The file is of one shape, made here: its owner, the folder's owner and those the folder is shared
// with may write it (a file others than these could write counts for nothing). Others may read it
// (to ask whether someone holds it, F_OFD_GETLK on a descriptor open for reading) only in a folder
// shared with nobody and when root does not make it: in a shared folder a reader could keep every
// sharer out with a read lock, which only a maker could replace, and root's start grants the folder
// right after it takes the lock.
//
// A maker replaces what keeps a taker out or does not count: a read lock (anyone who may read the
// file can place one), a pipe, a folder, a link or any other kind of entry at the name, a file that
// does not count; and it renews a counting file nobody holds that it may not write or that is not
// of its shape (root's launcher makes the file root's own, a shared folder's file that others
// could read is closed to them, one that keeps out some of those the folder is shared with is
// opened to them): a fresh file of the shape is made under a name of its own beside the path
// (name.<16 hex digits>), write-locked, and swapped into place (renameat2 with RENAME_EXCHANGE, or
// RENAME_NOREPLACE into a free place). Makers that replace one name at the same moment see each
// other's fresh files beside it: the one with the smallest name goes on once the others have stepped
// back, so no two swap at once and none takes a holder's file from its name. A counting file is kept
// locked (read or write) by the taker until it is swapped out, so nobody takes it meanwhile. What
// stands at the name is looked at again just before the swap, and what was swapped out must be what
// was judged, else (another user moved entries meanwhile) it is swapped back and the path is looked
// at again; a lock taken on a file stays only when the path still names that file afterwards. So of
// any takers of one path, of any users, at most one holds it. What was replaced stands under the
// names Replaced() and ReplacedFolder() give until the caller removes it (a folder may hold
// anything); the file is never removed while held.
//
// No symbolic link is followed on the way below the owning folder (or a protected folder), nor at the
// name. The descriptor is closed on exec: programs started meanwhile do not hold the lock. One owner
// thread; the watch runs on a thread of the lock's own.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

class CKyrNameWatch;
struct SKyrNamePlace;

class CKyrFileLock
{
public:
    // Why what stood at the path was replaced.
    enum EReplaced : int {
        REPLACED_NONE = 0,
        REPLACED_READ_LOCK = 1, // a counting file under a read lock
        REPLACED_OPEN = 2,      // a file someone besides its owner and the folder's sharers could write
        REPLACED_KIND = 3,      // not a regular file: a pipe, a folder, a link, a device, a socket
        REPLACED_OWNER = 4,     // a file of an owner whose lock files count for nothing in the folder
        REPLACED_RENEWED = 5,   // a counting file nobody held, not of the shape this taker makes
        REPLACED_SHAPE = 6,     // a file of a counting owner that is no lock file: more names, data, a
                                // right to run it
    };
    // Why TryLock did not take the lock.
    enum ERefused : int {
        REFUSED_NONE = 0,
        REFUSED_HELD = 1,          // a taker holds it (ERROR_LOCK_VIOLATION)
        REFUSED_NOT_PERMITTED = 2, // a counting file nobody holds, which this user may neither write nor
                                   // replace (ERROR_PRIVILEGE_NOT_HELD)
        REFUSED_FAILED = 3,        // the system's error of the step that failed (the last error)
        // The rest: nothing at the name tells whether a taker holds the lock (ERROR_CANT_ACCESS_FILE),
        // and this user may not replace it; or a read lock keeps this user out (ERROR_SHARING_VIOLATION),
        // or the file's access does.
        REFUSED_UNREADABLE = 4,    // a file this user may not open
        REFUSED_MISSING = 5,       // nothing stands at the name (or its folder is missing)
        REFUSED_KIND = 6,          // no regular file stands there
        REFUSED_OWNER = 7,         // a file of an owner whose lock files count for nothing (RefusedOwner)
        REFUSED_OPEN = 8,          // a file others could write
        REFUSED_READ_LOCK = 9,     // a counting file nobody holds, under another's read lock
        REFUSED_UNWRITABLE = 10,   // a counting file nobody holds, which this user may not write though
                                   // it may change the folder (ERROR_ACCESS_DENIED)
        REFUSED_SHAPE = 11,        // a file of a counting owner that is no lock file (more names, data)
        REFUSED_FOLDER = 12,       // a folder on the way is another owner's (RefusedOwner), or no folder
    };

    CKyrFileLock();
    ~CKyrFileLock();
    CKyrFileLock(const CKyrFileLock&) = delete;
    CKyrFileLock& operator=(const CKyrFileLock&) = delete;

    // True when the lock is held (now or already); false with Refused() and the last error saying
    // why. owningFolder: the folder whose owner and grant decide which lock files count (the install
    // folder); empty for the folder of the path.
    bool TryLock(const std::wstring& path, const std::wstring& owningFolder = std::wstring());
    // Lets go of the lock and ends the watch (a call of OnLeavingItsName's function in progress ends
    // first).
    void Unlock();

    // Whether the held file has stood at the path it was taken at ever since, as a new taker would
    // find it (the path resolved again). False with ERROR_FILE_INVALID once another entry or none
    // stood there (the file was moved or replaced, even if it came back), with the system's error
    // when the path cannot be looked at, and with ERROR_INVALID_HANDLE when no lock is held.
    bool AtItsName() const;
    // The function is called once, on the lock's own thread, within a second of the held file's
    // leaving its name (at once when it has left already); null: no call. A call in progress ends
    // before this returns, so the caller may go once it has given null. Needs a held lock.
    void OnLeavingItsName(std::function<void()> call);
    // The path the lock was taken at (native).
    const std::string& Path() const { return m_path; }

    // After a TryLock that replaced something: where it stands now (a native path beside the lock
    // file), and why; empty and REPLACED_NONE otherwise.
    const std::string& Replaced() const { return m_replaced; }
    EReplaced ReplacedWhy() const { return m_replacedWhy; }
    // After a TryLock that moved a folder on the way aside (another owner's, or what was no folder):
    // where it stands now; empty otherwise.
    const std::string& ReplacedFolder() const { return m_replacedFolder; }
    // After a TryLock that failed: why, and for REFUSED_OWNER, REFUSED_FOLDER and the others that
    // met a file, its owner.
    ERefused Refused() const { return m_refused; }
    uid_t RefusedOwner() const { return m_refusedOwner; }
    // After a TryLock: whether this user may make lock files that count at the path (root and the
    // folder's owner).
    bool Maker() const { return m_maker; }
    // After a TryLock: whether a lock file a maker makes at the path is this user's to lock (root, the
    // folder's owner, and those the folder is shared with).
    bool Sharer() const { return m_sharer; }

    // Whether the entry's name is one a taker gives what it moves aside or makes beside the name
    // (name, ".", 16 hex digits).
    static bool IsAsideName(const std::string& entry, const std::string& name);

    // A holder learns within this many seconds that its file has left its name (the system's reports
    // at once, the watch's own looks every half second).
    static constexpr double kNoticeSeconds = 1.0;
    // After a TryLock that failed: how many seconds ago the owning folder or a folder on the way to
    // the file last changed (an entry added, removed or renamed in it, or it renamed itself), by
    // their change times, which no user can set; 0 when they cannot be looked at. A holder whose file
    // left its name in a change less than kNoticeSeconds ago may not know it yet.
    double SinceTheWayChanged() const;

private:
    struct SRules;
    // One look at the path and what follows from it; 1 held, 0 refused (Refused and the last error
    // set), -1 the path changed meanwhile (look again).
    int Attempt(const SRules& rules, int folder, const std::string& name);
    // The folders between the owning folder and the lock file, judged (and for a maker made or
    // replaced) one after another: the lock file's folder in place, or a result as Attempt's.
    int Reach(const SRules& rules, int owning, const std::string& owningPath, const std::string& relative,
              SKyrNamePlace& place);
    // The judged entry (fd: its descriptor, or -1; taken over, with any lock on it kept until the
    // swap) replaced with a fresh lock file; refusal: what is said when this user may not replace it.
    int Replace(const SRules& rules, int folder, const std::string& name, const struct stat& judged, int fd,
                EReplaced why, ERefused refusal);
    // A fresh lock file, locked, into the free place (judged null) or in exchange for the judged entry.
    int PutFresh(const SRules& rules, int folder, const std::string& name, const struct stat* judged, EReplaced why,
                 ERefused refusal);
    int Refuse(ERefused why, uid_t owner = 0);
    // Starts the watch of the held file at its name.
    void Watch(int folder, const std::string& name);

    int m_fd = -1;
    std::string m_path;
    std::string m_owningPath;
    std::string m_replaced;
    std::string m_replacedFolder;
    EReplaced m_replacedWhy = REPLACED_NONE;
    ERefused m_refused = REFUSED_NONE;
    uid_t m_refusedOwner = 0;
    bool m_maker = true;
    bool m_sharer = true;
    std::unique_ptr<CKyrNameWatch> m_watch;
};
