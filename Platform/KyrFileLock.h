#pragma once
// CKyrFileLock: an exclusive lock on a file from TryLock until Unlock or the object's end; while it
// is held every other taker of the same path is refused, whatever its user or process.
//
// The lock is an open-file-description write lock (F_OFD_SETLK) on the regular file that stands at
// the path. It needs a descriptor open for writing, so only a user who may change the file holds
// it. The file is of one shape, made here: its owner and the groups its folder grants (the folder
// grant's group) may write it, everyone may read it, so that every user can ask whether someone
// holds it (F_OFD_GETLK on a descriptor open for reading) and be told the truth.
//
// Nothing else at the path keeps a taker out or lets two in. A read lock (anyone who can read the
// file can place one), a pipe, a folder, a link or any other kind of entry at the name, and a file
// that someone besides its owner and the granted groups could open for writing (and then lock), are
// replaced: a fresh file of the shape is made under a name of its own beside the path, locked, and
// swapped into place (renameat2 with RENAME_EXCHANGE). What was swapped out must be what was judged,
// else another taker replaced it first: its file is swapped back and the path is looked at again. A
// missing file is made the same way (RENAME_NOREPLACE), and a lock taken on a file stays only when
// the path still names that file afterwards. So of any takers of one path, of any users, at most one
// holds it. What was replaced stands under the name Replaced() gives until the caller removes it
// (a folder may hold anything); the file is never removed while held.
//
// No symbolic link is followed on the way below a protected folder (ERROR_CANT_RESOLVE_FILENAME), nor
// at the name. The descriptor is closed on exec: programs started meanwhile do not hold the lock.
// One owner thread.

#include <string>

class CKyrFileLock
{
public:
    // Why what stood at the path was replaced.
    enum EReplaced : int {
        REPLACED_NONE = 0,
        REPLACED_READ_LOCK = 1, // a regular file under a read lock
        REPLACED_OPEN = 2,      // a file someone besides its owner and the granted groups could write
        REPLACED_KIND = 3,      // not a regular file: a pipe, a folder, a link, a device, a socket
    };

    CKyrFileLock() = default;
    ~CKyrFileLock() { Unlock(); }
    CKyrFileLock(const CKyrFileLock&) = delete;
    CKyrFileLock& operator=(const CKyrFileLock&) = delete;

    // True when the lock is held (now or already). False with ERROR_LOCK_VIOLATION when another
    // holds it (a write lock on the file of the shape at the path, or other takers that kept changing
    // the path); ERROR_PRIVILEGE_NOT_HELD when this user is not permitted to write the file or to replace
    // what stands there, and nobody holds it; ERROR_CANT_RESOLVE_FILENAME for a link on the way; else
    // the system's error of the step that failed (a read-only or immutable folder, a full disk).
    bool TryLock(const std::wstring& path);
    void Unlock();

    // After a TryLock that replaced something: where it stands now (a native path beside the lock
    // file), and why; empty and REPLACED_NONE otherwise.
    const std::string& Replaced() const { return m_replaced; }
    EReplaced ReplacedWhy() const { return m_replacedWhy; }

private:
    // One look at the path and what follows from it; 1 held, 0 failed (last error set), -1 the path
    // changed meanwhile (look again).
    int Attempt(int folder, const std::string& name);
    // Replaces the judged entry (fd: its descriptor, or -1; taken over) with a fresh lock file.
    int Replace(int folder, const std::string& name, const struct stat& judged, int fd, EReplaced why);
    // A fresh lock file, locked, into the free place (judged null) or in exchange for the judged entry.
    int PutFresh(int folder, const std::string& name, const struct stat* judged, EReplaced why);

    int m_fd = -1;
    std::string m_replaced;
    EReplaced m_replacedWhy = REPLACED_NONE;
};
