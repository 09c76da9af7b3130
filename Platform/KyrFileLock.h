#pragma once
// CKyrFileLock: an exclusive lock on a file from TryLock until Unlock or the object's end; while it
// is held every other taker of the same file is refused, whatever its user or process.
//
// Only a user who may change the file can hold it: the lock is an open-file-description write lock
// (F_OFD_SETLK), which needs a descriptor open for writing, and the file is made for its owner and
// the group its folder grants (mode 0600 plus that group's entry), never for everyone; a file left
// open to others by an older copy loses their rights when its owner (or root) takes the lock. A
// user who can only read the file may see whether it is held, not hold it; a read lock such a user
// puts on it blocks no launcher: it is told apart from a holder (ERROR_SHARING_VIOLATION).
//
// The file is created when missing and never removed (a lock file removed while held would let the
// next taker lock a new one). The path is resolved as the file layer resolves it: below a protected
// folder no symbolic link is followed, on the way or in the file's place
// (ERROR_CANT_RESOLVE_FILENAME). The descriptor is closed on exec: programs started meanwhile do not
// hold the lock. One owner thread.

#include <string>

class CKyrFileLock
{
public:
    CKyrFileLock() = default;
    ~CKyrFileLock() { Unlock(); }
    CKyrFileLock(const CKyrFileLock&) = delete;
    CKyrFileLock& operator=(const CKyrFileLock&) = delete;

    // True when the lock is held (now or already). False with ERROR_LOCK_VIOLATION when another
    // holds it; ERROR_SHARING_VIOLATION when only a reader's lock stands in the way (no holder);
    // ERROR_ACCESS_DENIED when this user may not write the file (or it is a folder or a device);
    // else the error of opening the file.
    bool TryLock(const std::wstring& path);
    void Unlock();

private:
    int m_fd = -1;
};
