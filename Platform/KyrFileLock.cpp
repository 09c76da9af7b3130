#include "Platform/KyrFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"

bool CKyrFileLock::TryLock(const std::wstring& path)
{
    if (m_fd >= 0)
        return true;
    CKyrResolvedPath at;
    if (!at.Resolve(KyrNativePath(path))) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    // Writable for the one who makes it, readable (which is all flock needs) for another user.
    const int flags = O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (at.Beneath() ? O_NOFOLLOW : 0);
    int fd = openat(at.Folder(), at.Name(), O_RDWR | flags, 0666);
    if (fd < 0 && errno == EACCES)
        fd = openat(at.Folder(), at.Name(), O_RDONLY | flags, 0666);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        KyrSetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            KyrSetLastError(ERROR_LOCK_VIOLATION);
        else
            KyrSetLastErrorFromErrno(err);
        return false;
    }
    m_fd = fd;
    return true;
}

void CKyrFileLock::Unlock()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
