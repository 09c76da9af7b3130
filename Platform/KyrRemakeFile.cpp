#include "Platform/KyrRemakeFile.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/KyrAsideName.h"

namespace {

// Copies the open file's bytes into the other, from the start; false with errno set.
bool CopyBytes(int from, int to)
{
    std::vector<char> buffer(1 << 18);
    for (off_t at = 0;;) {
        const ssize_t got = pread(from, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return false;
            done += put;
        }
        at += got;
    }
}

// Copies every extended attribute of the file but its access lists (which go as lists); false with
// errno set. The system bounds a list of names and a value to 64 KiB each.
bool CopyAttributes(int from, int to)
{
    std::vector<char> names(1 << 16);
    const ssize_t listed = flistxattr(from, names.data(), names.size());
    if (listed < 0)
        return errno == ENOTSUP;
    std::vector<char> value(1 << 16);
    for (ssize_t at = 0; at < listed;) {
        const char* attribute = names.data() + at;
        at += static_cast<ssize_t>(strnlen(attribute, static_cast<size_t>(listed - at))) + 1;
        if (strncmp(attribute, "system.posix_acl_", 17) == 0)
            continue;
        const ssize_t size = fgetxattr(from, attribute, value.data(), value.size());
        if (size < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            return false;
        }
        if (fsetxattr(to, attribute, value.data(), static_cast<size_t>(size), 0) != 0)
            return false;
    }
    return true;
}

// Gives the copy the file's owner, rights and attributes; why says which failed.
bool CopyMetadata(int fd, int copy, const struct stat& info, mode_t mode, std::string& why)
{
    // The owner first: a change of owner takes the set-id bits and a file's capabilities.
    if (fchown(copy, info.st_uid, info.st_gid) != 0) {
        why = "its owner cannot be given to the copy";
        return false;
    }
    acl_t list = acl_get_fd(fd);
    if (list == nullptr && errno != ENOTSUP) {
        why = "its access list cannot be read";
        return false;
    }
    bool given = list != nullptr ? acl_set_fd(copy, list) == 0 : fchmod(copy, mode & 07777) == 0;
    if (list != nullptr)
        acl_free(list);
    // A list sets the permission bits only; the set-id bits come after it.
    struct stat now;
    if (given && (mode & 07000) != 0 && fstat(copy, &now) == 0)
        given = fchmod(copy, (now.st_mode & 0777) | (mode & 07000)) == 0;
    if (!given) {
        why = "its rights cannot be given to the copy";
        return false;
    }
    if (!CopyAttributes(fd, copy)) {
        why = "its extended attributes cannot be given to the copy";
        return false;
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (futimens(copy, times) != 0) {
        why = "its times cannot be given to the copy";
        return false;
    }
    return true;
}

} // namespace

namespace {

// Puts the fresh entry (made beside it at the name fresh) in the place of the file at name, which
// must still be the one described by info; the old one is removed. made gets the fresh entry opened
// with flags through /proc. False with errno set and why; then the fresh entry is removed.
bool Exchange(int folder, const std::string& fresh, const char* name, int freshFd, const struct stat& info, int flags,
              SKyrScopedFd& made, std::string& why)
{
    // What stood at the name must be the file copied, else someone moved entries meanwhile: the
    // exchange is undone.
    if (renameat2(folder, fresh.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
        struct stat swapped;
        if (fstatat(folder, fresh.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) == 0 && swapped.st_dev == info.st_dev &&
            swapped.st_ino == info.st_ino) {
            (void)unlinkat(folder, fresh.c_str(), 0);
            made.Reset(open(("/proc/self/fd/" + std::to_string(freshFd)).c_str(), flags | O_CLOEXEC));
            if (made.m_fd >= 0)
                return true;
            why = "the new one cannot be opened";
            return false; // it stands at the name all the same
        }
        (void)renameat2(folder, fresh.c_str(), folder, name, RENAME_EXCHANGE);
        why = "another entry took its name meanwhile";
        errno = EBUSY;
    } else {
        why = "the new one cannot take its name";
    }
    const int err = errno;
    (void)unlinkat(folder, fresh.c_str(), 0);
    errno = err;
    return false;
}

} // namespace

bool KyrCopyBeside(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrFreshCopy& copy,
                   std::string& why)
{
    copy.m_name = KyrFreshAsideName(name);
    if (copy.m_name.empty()) {
        why = "no fresh name can be drawn";
        return false;
    }
    copy.m_fd.Reset(openat(folder, copy.m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.m_fd.m_fd < 0) {
        why = "no copy can be made beside it";
        return false;
    }
    bool done = CopyBytes(fd, copy.m_fd.m_fd);
    if (!done)
        why = "its bytes cannot be copied";
    done = done && CopyMetadata(fd, copy.m_fd.m_fd, info, mode, why);
    if (done) {
        // Its bytes go to the disk meanwhile; KyrPutInPlace waits for them.
        (void)sync_file_range(copy.m_fd.m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        return true;
    }
    const int err = errno;
    (void)unlinkat(folder, copy.m_name.c_str(), 0);
    copy.m_fd.Reset(-1);
    errno = err;
    return false;
}

bool KyrPutInPlace(int folder, const char* name, const struct stat& info, SKyrFreshCopy& copy, SKyrScopedFd& made,
                   std::string& why)
{
    // A name must never hold a file whose bytes a crash could still take: the old file is gone once
    // the copy stands there.
    if (fsync(copy.m_fd.m_fd) != 0) {
        why = "its bytes cannot be written to the disk";
        const int err = errno;
        (void)unlinkat(folder, copy.m_name.c_str(), 0);
        errno = err;
        return false;
    }
    return Exchange(folder, copy.m_name, name, copy.m_fd.m_fd, info, O_RDONLY, made, why);
}

bool KyrRemakeFile(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrScopedFd& made,
                   std::string& why)
{
    SKyrFreshCopy copy;
    return KyrCopyBeside(folder, name, fd, info, mode, copy, why) && KyrPutInPlace(folder, name, info, copy, made, why);
}

bool KyrRemakePipe(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrScopedFd& made,
                   std::string& why)
{
    const std::string fresh = KyrFreshAsideName(name);
    if (fresh.empty() || mkfifoat(folder, fresh.c_str(), 0600) != 0) {
        why = "no new pipe can be made beside it";
        return false;
    }
    SKyrScopedFd pipe(openat(folder, fresh.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A pipe's node is changed through its name in /proc, which names that very node (it is never
    // opened: an open would wait for the other end).
    const std::string node = "/proc/self/fd/" + std::to_string(pipe.m_fd);
    const std::string old = "/proc/self/fd/" + std::to_string(fd);
    bool done = pipe.m_fd >= 0 && fchownat(pipe.m_fd, "", info.st_uid, info.st_gid, AT_EMPTY_PATH) == 0;
    if (done) {
        acl_t list = acl_get_file(old.c_str(), ACL_TYPE_ACCESS);
        done = list != nullptr ? acl_set_file(node.c_str(), ACL_TYPE_ACCESS, list) == 0
                               : errno == ENOTSUP && chmod(node.c_str(), mode & 07777) == 0;
        if (list != nullptr)
            acl_free(list);
    }
    if (done)
        return Exchange(folder, fresh, name, pipe.m_fd, info, O_PATH, made, why);
    why = "the new pipe cannot be given its owner and rights";
    const int err = errno;
    (void)unlinkat(folder, fresh.c_str(), 0);
    errno = err;
    return false;
}
