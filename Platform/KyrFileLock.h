#pragma once
// CKyrFileLock: an exclusive lock on a file from TryLock until Unlock or the object's end; while it
// is held every other taker of the same path is refused, whatever its user or process.
//
// The lock is an open-file-description write lock (F_OFD_SETLK) on the regular file that stands at
// the path. It needs a descriptor open for writing, so only a user who may change the file holds
// it. Which files count is decided by what other users cannot change: a lock file counts only when
// its owner is root or the owner of the owning folder (the install folder, given to TryLock). Every
// other user can change the mode of a file of hers at any moment, and a descriptor someone opened on
// it while it was open to others outlives every change: a file of any other owner counts for
// nothing, whoever holds a lock on it. So only launchers of root and of the folder's owner make lock
// files ("makers"); everyone else only locks theirs.
// - Who may change the owning folder besides its owner (by its access list, its mode bits or its
//   inherited list: the group a grant names, a group the mode lets write, a named user;
//   KyrSharingOf) shares the folder: a lock file made there is theirs to lock too, and nobody
//   else's to open.
// - In a folder nobody else may change, a maker's file is everyone's to read, so that every user can
//   ask whether someone holds it.
// A counting file is never replaced while someone holds its write lock, so no judgement lets a second
// taker in beside a holder. What a holder cannot be kept from is another user moving its file away
// from the name; AtItsName tells the holder so, and the holder stops before it goes on.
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
// opened to them): a fresh file of the shape is made under a name of its own beside
// the path, locked, and swapped into place (renameat2 with RENAME_EXCHANGE). A counting file is
// kept locked (read or write) by the taker until it is swapped out, so nobody takes it meanwhile.
// What stands at the name is looked at again just before the swap, and what was swapped out must be
// what was judged, else another taker replaced it first: its file is swapped back (it was away from
// its name only for that moment) and the path is looked at again. A missing file is made the same
// way (RENAME_NOREPLACE), and a lock taken on a file stays only when the path still names that file
// afterwards. So of any takers of one path, of any users, at most one holds it. What was replaced
// stands under the name Replaced() gives until the caller removes it (a folder may hold anything);
// the file is never removed while held.
//
// No symbolic link is followed on the way below a protected folder (ERROR_CANT_RESOLVE_FILENAME), nor
// at the name. The descriptor is closed on exec: programs started meanwhile do not hold the lock.
// One owner thread.

#include <sys/types.h>

#include <string>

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
        REFUSED_MISSING = 5,       // nothing stands at the name
        REFUSED_KIND = 6,          // no regular file stands there
        REFUSED_OWNER = 7,         // a file of an owner whose lock files count for nothing (RefusedOwner)
        REFUSED_OPEN = 8,          // a file others could write
        REFUSED_READ_LOCK = 9,     // a counting file nobody holds, under another's read lock
        REFUSED_UNWRITABLE = 10,   // a counting file nobody holds, which this user may not write though
                                   // it may change the folder (ERROR_ACCESS_DENIED)
    };

    CKyrFileLock() = default;
    ~CKyrFileLock() { Unlock(); }
    CKyrFileLock(const CKyrFileLock&) = delete;
    CKyrFileLock& operator=(const CKyrFileLock&) = delete;

    // True when the lock is held (now or already); false with Refused() and the last error saying
    // why. owningFolder: the folder whose owner and grant decide which lock files count (the install
    // folder); empty for the folder of the path.
    bool TryLock(const std::wstring& path, const std::wstring& owningFolder = std::wstring());
    void Unlock();

    // Whether the held file still stands at the path it was taken at, as a new taker would find it
    // (the path resolved again). While the file stands beside the path under a taker's fresh name (a
    // taker that judged what stood there before this one's file swapped it out, and puts it back at
    // once), it is looked at again, for at most about two seconds. False with ERROR_FILE_INVALID when
    // another entry or none stands there (the file was moved or replaced), with the system's error
    // when the path cannot be looked at, and with ERROR_INVALID_HANDLE when no lock is held.
    bool AtItsName() const;
    // The path the lock was taken at (native).
    const std::string& Path() const { return m_path; }

    // After a TryLock that replaced something: where it stands now (a native path beside the lock
    // file), and why; empty and REPLACED_NONE otherwise.
    const std::string& Replaced() const { return m_replaced; }
    EReplaced ReplacedWhy() const { return m_replacedWhy; }
    // After a TryLock that failed: why, and for REFUSED_OWNER the file's owner.
    ERefused Refused() const { return m_refused; }
    uid_t RefusedOwner() const { return m_refusedOwner; }
    // After a TryLock: whether this user may make lock files that count at the path (root and the
    // folder's owner).
    bool Maker() const { return m_maker; }
    // After a TryLock: whether a lock file a maker makes at the path is this user's to lock (root, the
    // folder's owner, and those the folder is shared with).
    bool Sharer() const { return m_sharer; }

private:
    struct SRules;
    // One look at the path and what follows from it; 1 held, 0 refused (Refused and the last error
    // set), -1 the path changed meanwhile (look again).
    int Attempt(const SRules& rules, int folder, const std::string& name);
    // The judged entry (fd: its descriptor, or -1; taken over, with any lock on it kept until the
    // swap) replaced with a fresh lock file; refusal: what is said when this user may not replace it.
    int Replace(const SRules& rules, int folder, const std::string& name, const struct stat& judged, int fd,
                EReplaced why, ERefused refusal);
    // A fresh lock file, locked, into the free place (judged null) or in exchange for the judged entry.
    int PutFresh(const SRules& rules, int folder, const std::string& name, const struct stat* judged, EReplaced why,
                 ERefused refusal);
    int Refuse(ERefused why, uid_t owner = 0);

    int m_fd = -1;
    std::string m_path;
    std::string m_replaced;
    EReplaced m_replacedWhy = REPLACED_NONE;
    ERefused m_refused = REFUSED_NONE;
    uid_t m_refusedOwner = 0;
    bool m_maker = true;
    bool m_sharer = true;
};
