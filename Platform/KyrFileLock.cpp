#include "Platform/KyrFileLock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"

namespace {

// Looks at the path this many times: each further look follows a change another taker made
// meanwhile (it replaced the file, or put back one it had swapped out); past that, one of them has it.
constexpr int kLooks = 4;

constexpr int HELD = 1;
constexpr int FAILED = 0;
constexpr int AGAIN = -1;

// The whole file, as a lock of the given type.
struct flock WholeFile(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Closes a descriptor when the scope ends, unless it was taken.
struct SFd
{
    int m_fd = -1;
    explicit SFd(int fd) : m_fd(fd) {}
    ~SFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Take()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
};

int Fail(DWORD code)
{
    KyrSetLastError(code);
    return FAILED;
}

int FailErrno(int err)
{
    KyrSetLastErrorFromErrno(err);
    return FAILED;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a taker holds the lock of the file open at fd: a write lock, which only who may write the
// file can place. Reading access is enough to ask.
bool WriteLocked(int fd)
{
    struct flock probe = WholeFile(F_RDLCK); // conflicts with write locks only
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
}

// Whether someone besides the file's owner and the groups its folder grants could open it for
// writing; a file whose access cannot be read counts as open.
bool OpenToOthers(int fd, int folder)
{
    SKyrWriters writers;
    if (!KyrWritersOf(fd, writers))
        return true;
    if (writers.m_others || !writers.m_users.empty())
        return true;
    const std::vector<gid_t> granted = KyrGrantedGroupsOf(folder);
    for (gid_t group : writers.m_groups) {
        bool allowed = false;
        for (gid_t grantedGroup : granted)
            allowed = allowed || grantedGroup == group;
        if (!allowed)
            return true;
    }
    return false;
}

// Everyone may read the lock file, to ask whether it is held. A file of an older copy that others
// could not read is opened to their reading by its holder where it may change its mode.
void OpenToReaders(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & S_IROTH) == 0 && (st.st_uid == geteuid() || geteuid() == 0))
        (void)fchmod(fd, (st.st_mode & 07777) | S_IRGRP | S_IROTH);
}

// A new lock file of the shape under a name of its own beside name, write-locked: its descriptor, or
// -1 with errno set.
int MakeFresh(int folder, const std::string& name, std::string& freshName)
{
    unsigned char random[8];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        errno = errno != 0 ? errno : EIO;
        return -1;
    }
    char suffix[2 * sizeof(random) + 2] = ".";
    for (size_t i = 0; i < sizeof(random); ++i)
        snprintf(suffix + 1 + 2 * i, 3, "%02x", random[i]);
    freshName = name + suffix;
    SFd fresh(openat(folder, freshName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fresh.m_fd < 0)
        return -1;
    // The owner's and the granted groups' to write (without the grant's entries only the owner's).
    (void)KyrOpenToGrantedGroups(fresh.m_fd);
    OpenToReaders(fresh.m_fd);
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fresh.m_fd, F_OFD_SETLK, &lock) != 0) {
        // Someone who found the new name locked it first.
        const int err = errno;
        (void)unlinkat(folder, freshName.c_str(), 0);
        errno = err == EACCES ? EAGAIN : err;
        return -1;
    }
    return fresh.Take();
}

// The folder of the native path (for *at calls) and its last component.
struct SPlace
{
    ~SPlace()
    {
        if (m_owned >= 0)
            close(m_owned);
    }
    bool Set(const std::string& native)
    {
        const size_t slash = native.find_last_of('/');
        m_folderPath = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native.substr(0, slash);
        if (!m_at.Resolve(native))
            return false;
        if (m_at.Folder() != AT_FDCWD) {
            m_folder = m_at.Folder();
            m_name = m_at.Name();
            return true;
        }
        // Outside every protected folder the folder is resolved as the system resolves it.
        m_owned = open(m_folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_folder = m_owned;
        m_name = slash == std::string::npos ? native : native.substr(slash + 1);
        return m_folder >= 0;
    }

    CKyrResolvedPath m_at;
    int m_owned = -1;
    int m_folder = -1;
    std::string m_folderPath;
    std::string m_name;
};

} // namespace

bool CKyrFileLock::TryLock(const std::wstring& path)
{
    m_replaced.clear();
    m_replacedWhy = REPLACED_NONE;
    if (m_fd >= 0)
        return true;
    SPlace place;
    if (!place.Set(KyrNativePath(path))) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    for (int look = 0; look < kLooks; ++look) {
        const int result = Attempt(place.m_folder, place.m_name);
        if (result == HELD && !m_replaced.empty())
            m_replaced = place.m_folderPath + "/" + m_replaced;
        if (result != AGAIN)
            return result == HELD;
    }
    KyrSetLastError(ERROR_LOCK_VIOLATION);
    return false;
}

int CKyrFileLock::Attempt(int folder, const std::string& name)
{
    struct stat seen;
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? PutFresh(folder, name, nullptr, REPLACED_NONE) : FailErrno(errno);
    if (!S_ISREG(seen.st_mode))
        return Replace(folder, name, seen, -1, REPLACED_KIND);
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    SFd file(openat(folder, name.c_str(), O_RDWR | flags));
    if (file.m_fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR)
            return AGAIN; // something else stands there since the look
        const int refused = errno;
        if (refused != EACCES && refused != EPERM && refused != EROFS)
            return FailErrno(refused);
        // This user may not write the file (or nobody may, here): it may only ask whether someone
        // holds it.
        SFd reader(openat(folder, name.c_str(), O_RDONLY | flags));
        struct stat st;
        if (reader.m_fd >= 0 && fstat(reader.m_fd, &st) == 0 && SameFile(st, seen) && WriteLocked(reader.m_fd))
            return Fail(ERROR_LOCK_VIOLATION);
        return refused == EACCES ? Fail(ERROR_PRIVILEGE_NOT_HELD) : FailErrno(refused);
    }
    struct stat st;
    if (fstat(file.m_fd, &st) != 0)
        return FailErrno(errno);
    if (!SameFile(st, seen))
        return AGAIN;
    // Anyone who could write such a file could hold it against every launcher: its lock counts for
    // nothing, whoever holds it.
    if (OpenToOthers(file.m_fd, folder))
        return Replace(folder, name, st, file.Take(), REPLACED_OPEN);
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(file.m_fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EAGAIN && errno != EACCES)
            return FailErrno(errno);
        if (WriteLocked(file.m_fd))
            return Fail(ERROR_LOCK_VIOLATION);
        // Only read locks stand in the way: no taker's (a reader can place them), so none keeps a
        // launcher out.
        return Replace(folder, name, st, file.Take(), REPLACED_READ_LOCK);
    }
    // Locked; but a taker that replaced the file meanwhile holds the one at the path now.
    struct stat now;
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st))
        return AGAIN;
    OpenToReaders(file.m_fd);
    m_fd = file.Take();
    return HELD;
}

int CKyrFileLock::Replace(int folder, const std::string& name, const struct stat& judged, int fd, EReplaced why)
{
    SFd judgedFile(fd);
    // A read lock of this taker's own keeps every writer off the judged file until it is swapped
    // out: a taker that locked it meanwhile shows here as a holder.
    if (why == REPLACED_READ_LOCK) {
        struct flock lock = WholeFile(F_RDLCK);
        if (fcntl(judgedFile.m_fd, F_OFD_SETLK, &lock) != 0)
            return errno == EAGAIN || errno == EACCES ? AGAIN : FailErrno(errno);
    }
    return PutFresh(folder, name, &judged, why);
}

int CKyrFileLock::PutFresh(int folder, const std::string& name, const struct stat* judged, EReplaced why)
{
    std::string freshName;
    SFd fresh(MakeFresh(folder, name, freshName));
    if (fresh.m_fd < 0) {
        if (errno == EAGAIN)
            return AGAIN;
        // Who may not make a file in the folder cannot update it either.
        return errno == EACCES ? Fail(ERROR_PRIVILEGE_NOT_HELD) : FailErrno(errno);
    }
    // Into a free place only, or in exchange for what stands there.
    const unsigned how = judged == nullptr ? RENAME_NOREPLACE : RENAME_EXCHANGE;
    if (renameat2(folder, freshName.c_str(), folder, name.c_str(), how) != 0) {
        const int err = errno;
        (void)unlinkat(folder, freshName.c_str(), 0);
        return err == EEXIST || err == ENOENT ? AGAIN : FailErrno(err);
    }
    struct stat out;
    if (judged != nullptr &&
        (fstatat(folder, freshName.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(out, *judged))) {
        // Another taker replaced the judged entry first: its file goes back to the path, this one away.
        if (renameat2(folder, freshName.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0)
            return FailErrno(errno);
        (void)unlinkat(folder, freshName.c_str(), 0);
        return AGAIN;
    }
    m_fd = fresh.Take();
    if (judged != nullptr) {
        m_replaced = freshName;
        m_replacedWhy = why;
    }
    return HELD;
}

void CKyrFileLock::Unlock()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
