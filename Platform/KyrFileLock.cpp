#include "Platform/KyrFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"

namespace {

// The whole file, as a write lock of this descriptor.
struct flock WholeFile(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

bool Fail(int fd, DWORD code)
{
    if (fd >= 0)
        close(fd);
    KyrSetLastError(code);
    return false;
}

} // namespace

bool CKyrFileLock::TryLock(const std::wstring& path)
{
    if (m_fd >= 0)
        return true;
    CKyrResolvedPath at;
    if (!at.Resolve(KyrNativePath(path))) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    const int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (at.Beneath() ? O_NOFOLLOW : 0);
    int fd = openat(at.Folder(), at.Name(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0)
        (void)KyrOpenToGrantedGroups(fd); // without it the file is only less open than meant
    else if (errno == EEXIST)
        fd = openat(at.Folder(), at.Name(), flags);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(fd, ERROR_ACCESS_DENIED);
    // Others lose what an older copy gave them (they could read it, and so hold it against all).
    if ((st.st_mode & S_IRWXO) != 0 && (st.st_uid == geteuid() || geteuid() == 0))
        (void)fchmod(fd, st.st_mode & 07770);
    // A lock that goes between the attempt and the question who held it is tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct flock lock = WholeFile(F_WRLCK);
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            m_fd = fd;
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            const int err = errno;
            close(fd);
            KyrSetLastErrorFromErrno(err);
            return false;
        }
        // Who stands in the way: a holder has a write lock; a read lock is no launcher's (anyone who
        // can read the file can put one there) and keeps no launcher out.
        struct flock holder = WholeFile(F_WRLCK);
        if (fcntl(fd, F_OFD_GETLK, &holder) != 0)
            break;
        if (holder.l_type == F_RDLCK)
            return Fail(fd, ERROR_SHARING_VIOLATION);
        if (holder.l_type == F_WRLCK)
            break;
    }
    return Fail(fd, ERROR_LOCK_VIOLATION);
}

void CKyrFileLock::Unlock()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
