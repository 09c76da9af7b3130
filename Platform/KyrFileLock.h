#pragma once
// CKyrFileLock: an exclusive lock on a file (flock) from TryLock until Unlock or the object's end;
// while it is held every other taker of the same file is refused, whatever its user or process.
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
    // holds it, else with the error of opening the file (a folder or device: ERROR_ACCESS_DENIED).
    bool TryLock(const std::wstring& path);
    void Unlock();

private:
    int m_fd = -1;
};
