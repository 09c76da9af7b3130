#include "Platform/CKyrPosixFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/KyrUnicode.h"

namespace {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 1970-01-01 in 100-ns units since 1601

struct SOpenFile
{
    int fd;
};

struct SSearch
{
    DIR* dir;
    std::wstring mask;
};

int FdOf(HANDLE file)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
        return -1;
    return static_cast<SOpenFile*>(file)->fd;
}

bool Fail(int err)
{
    KyrSetLastErrorFromErrno(err);
    return false;
}

bool FailWith(DWORD code)
{
    KyrSetLastError(code);
    return false;
}

FILETIME ToFileTime(const struct timespec& ts)
{
    int64_t value = kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(value) >> 32)};
}

DWORD AttributesOf(const struct stat& st, bool followedLinkIsDirectory)
{
    DWORD attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        if (followedLinkIsDirectory)
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(st.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// The entry's birth time where the file system keeps one (statx), else its last write: the
// creation time of a listing entry.
FILETIME CreationTime(int dirFd, const char* name, const struct stat& st)
{
    struct statx sx;
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
        struct timespec birth;
        birth.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
        birth.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
        return ToFileTime(birth);
    }
    return ToFileTime(st.st_mtim);
}

void FillEntry(WIN32_FIND_DATAW& entry, const std::string& name, const struct stat& st, bool linkToDirectory,
               const FILETIME& creationTime)
{
    entry.dwFileAttributes = AttributesOf(st, linkToDirectory);
    entry.ftCreationTime = creationTime;
    entry.ftLastAccessTime = ToFileTime(st.st_atim);
    entry.ftLastWriteTime = ToFileTime(st.st_mtim);
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    entry.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    entry.cFileName = KyrUtf8ToWide(name);
}

// The next entry of the listing that matches the mask; false with the last error set at the end.
bool NextMatch(SSearch& search, WIN32_FIND_DATAW& entry, DWORD endCode)
{
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(search.dir);
        if (item == nullptr)
            return errno != 0 ? Fail(errno) : FailWith(endCode);
        std::string name = item->d_name;
        if (!CKyrPosixFileSystem::MatchesPattern(search.mask, KyrUtf8ToWide(name)))
            continue;
        struct stat st;
        if (fstatat(dirfd(search.dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // removed since the listing was read
        bool linkToDirectory = false;
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            linkToDirectory = fstatat(dirfd(search.dir), item->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        FillEntry(entry, name, st, linkToDirectory, CreationTime(dirfd(search.dir), item->d_name, st));
        return true;
    }
}

bool WriteAllFd(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool MatchFrom(const std::wstring& mask, size_t m, const std::wstring& name, size_t n)
{
    auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    // Iterative match with one back-tracking point for the last '*'.
    size_t starMask = std::wstring::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == L'?' || fold(mask[m]) == fold(name[n]))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == L'*') {
            starMask = m++;
            starName = n;
        } else if (starMask != std::wstring::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == L'*')
        ++m;
    return m == mask.size();
}

// Gives what this user made below a protected folder (the install folder) the rights the folder's
// sharing gives (KyrShareNewEntry), so that the others who may change the folder can change it too,
// whatever this user's umask. The entry stands without them, less open than meant; a line says so.
// A folder made there that cannot pass the protected folder's group on is named once a run
// (KyrSayOnceWhereTheGroupIsNotPassedOn).
void ShareMade(const CKyrResolvedPath& at, int fd, const std::string& native)
{
    SKyrFolderSharing sharing;
    if (at.Root() < 0)
        return;
    if (!KyrSharingOf(at.Root(), sharing) || !KyrShareNewEntry(fd, sharing)) {
        const int err = errno;
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "What was made is not shared as its folder is: %s, errno %d", at.Name(), err);
        return;
    }
    KyrSayOnceWhereTheGroupIsNotPassedOn(fd, sharing, native);
}

// Changes the mode of the entry itself, never of what a link names. Where the mode lets the group
// class run a regular file, so may each of its access list's entries that may read it
// (KyrLetReadersRun): a file shared with others when it was made gets their run right with its own.
bool ChangeMode(const CKyrResolvedPath& at, mode_t mode)
{
    const int fd = openat(at.Folder(), at.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool changed = fstat(fd, &st) == 0;
    if (changed && S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP; // as fchmodat without following: a link's own mode cannot change
        changed = false;
    }
    // The name in /proc names that very entry, not what stands at the path meanwhile.
    changed = changed && chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
    if (changed && S_ISREG(st.st_mode) && (mode & S_IXGRP) != 0 && !KyrLetReadersRun(fd))
        changed = false;
    const int err = errno;
    close(fd);
    errno = err;
    return changed;
}

// Opens the path as open(2) would, with its folders resolved by CKyrResolvedPath. The file must be
// regular: a folder gives EISDIR, and a pipe or device fails (EACCES) instead of blocking the open.
// Below a protected folder the last component is not followed either: a link gives ELOOP.
int OpenAt(const std::string& native, int flags)
{
    CKyrResolvedPath at;
    if (!at.Resolve(native))
        return -1;
    int fd = -1;
    if (!at.Beneath()) {
        fd = openat(AT_FDCWD, native.c_str(), flags | O_NONBLOCK, 0666);
    } else if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
        fd = openat(at.Folder(), at.Name(), flags | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd >= 0 && (flags & O_CREAT) != 0)
            ShareMade(at, fd, native);
    } else {
        // A file this call makes is shared as its folder is; one that stood there keeps its rights.
        // Another process that removes the file between the two opens each time is not raced without
        // end.
        for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
            fd = openat(at.Folder(), at.Name(), flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd >= 0) {
                ShareMade(at, fd, native);
            } else if (errno == EEXIST) {
                fd = openat(at.Folder(), at.Name(), (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK);
                if (fd < 0 && errno != ENOENT)
                    return -1;
            } else {
                return -1;
            }
        }
        if (fd < 0)
            return -1;
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        if (fstat(fd, &st) == 0)
            err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
        close(fd);
        errno = err;
        return -1;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Makes the file anew for its owner alone (KYR_FILE_PRIVATE): whatever regular file stands at the
// path is removed and the name is created exclusively, so the descriptor is on a file no one else
// has opened; a link in its place is never followed nor removed here (ELOOP).
int CreatePrivate(const std::string& native, int flags)
{
    CKyrResolvedPath at;
    if (!at.Resolve(native))
        return -1;
    flags = (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
    // Another process that puts a file back at once each time is not raced without end.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = openat(at.Folder(), at.Name(), flags, 0600);
        if (fd >= 0) {
            // Below the install folder only the entries of its sharing stay (a member may have put
            // others into the inherited list of a folder of hers). Where that cannot be done the
            // file is its owner's alone: less open than meant, never more; the open stands.
            SKyrFolderSharing sharing;
            const bool known = at.Root() < 0 || KyrSharingOf(at.Root(), sharing);
            if (!known || !KyrOpenToGrant(fd, at.Root() < 0 ? nullptr : &sharing))
                (void)KyrSetAccess(fd, 0600, {}, {}, 0);
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        struct stat st;
        if (fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
            return -1;
        }
        if (unlinkat(at.Folder(), at.Name(), 0) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// A listing of the folder; below a protected folder the folder must not be a link.
DIR* OpenListing(const std::string& native)
{
    CKyrResolvedPath at;
    if (!at.Resolve(native))
        return nullptr;
    if (!at.Beneath())
        return opendir(native.c_str());
    int fd = openat(at.Folder(), at.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        if (errno == ENOTDIR && fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return dir;
}

// open(2) flags of an fopen mode ("r", "w+", "ab", ...); -1 for a mode it does not know.
int StdioFlags(const char* mode)
{
    std::string text = mode != nullptr ? mode : "";
    bool plus = text.find('+') != std::string::npos;
    int flags = O_CLOEXEC;
    switch (text.empty() ? '\0' : text[0]) {
    case 'r': return flags | (plus ? O_RDWR : O_RDONLY);
    case 'w': return flags | (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return flags | (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
    }
}

} // namespace

bool CKyrPosixFileSystem::MatchesPattern(const std::wstring& mask, const std::wstring& name)
{
    if (mask == L"*.*" || mask == L"*")
        return true;
    return MatchFrom(mask, 0, name, 0);
}

bool CKyrPosixFileSystem::GetAttributes(const std::wstring& path, DWORD& attributes)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(KyrNativePath(path)) || fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    struct stat target;
    bool linkToDirectory = S_ISLNK(st.st_mode) && fstatat(at.Folder(), at.Name(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    attributes = AttributesOf(st, linkToDirectory);
    return true;
}

bool CKyrPosixFileSystem::SetAttributes(const std::wstring& path, DWORD attributes)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(KyrNativePath(path)) || fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    if (S_ISLNK(st.st_mode))
        return true; // chmod would change the target
    mode_t mode = st.st_mode & 07777;
    if (attributes != FILE_ATTRIBUTE_NORMAL && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && !ChangeMode(at, mode))
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::MoveFile(const std::wstring& from, const std::wstring& to)
{
    std::string source = KyrNativePath(from);
    std::string target = KyrNativePath(to);
    CKyrResolvedPath sourceAt;
    CKyrResolvedPath targetAt;
    if (!sourceAt.Resolve(source) || !targetAt.Resolve(target))
        return Fail(errno);
    if (renameat(sourceAt.Folder(), sourceAt.Name(), targetAt.Folder(), targetAt.Name()) == 0)
        return true;
    // Below a protected folder nothing is copied by path: the copy would follow links.
    if (errno != EXDEV || sourceAt.Beneath() || targetAt.Beneath())
        return Fail(errno);
    return MoveByCopy(source, target);
}

bool CKyrPosixFileSystem::MoveByCopy(const std::string& from, const std::string& to)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return Fail(errno);
    if (!S_ISREG(st.st_mode))
        return FailWith(ERROR_NOT_SAME_DEVICE); // folders and links do not cross file systems
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail(errno);
    std::vector<char> temp(to.begin(), to.end());
    const char suffix[] = ".kyrmove.XXXXXX";
    temp.insert(temp.end(), suffix, suffix + sizeof(suffix)); // with the terminator
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        close(in);
        return Fail(err);
    }
    int err = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (got == 0)
            break;
        if (!WriteAllFd(out, buffer.data(), static_cast<size_t>(got))) {
            err = errno;
            break;
        }
    }
    if (err == 0 && fchmod(out, st.st_mode & 07777) != 0)
        err = errno;
    if (err == 0 && fsync(out) != 0)
        err = errno;
    if (close(out) != 0 && err == 0)
        err = errno;
    close(in);
    if (err == 0 && rename(temp.data(), to.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(temp.data());
        return Fail(err);
    }
    // The copy is durable under its final name; only now may the source go.
    std::string folder = to.find('/') != std::string::npos ? to.substr(0, to.rfind('/')) : ".";
    int dirFd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    if (unlink(from.c_str()) != 0)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::DeleteFile(const std::wstring& path)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(KyrNativePath(path)) || fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    if (S_ISDIR(st.st_mode))
        return FailWith(ERROR_ACCESS_DENIED);
    if (unlinkat(at.Folder(), at.Name(), 0) != 0)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::CreateDirectory(const std::wstring& path)
{
    CKyrResolvedPath at;
    const std::string native = KyrNativePath(path);
    if (at.Resolve(native) && mkdirat(at.Folder(), at.Name(), 0777) == 0) {
        if (at.Beneath()) {
            // What stands at the name now: this user's new folder, unless another process put
            // something of its own there meanwhile, which keeps its rights.
            const int fd = openat(at.Folder(), at.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid())
                ShareMade(at, fd, native);
            if (fd >= 0)
                close(fd);
        }
        return true;
    }
    if (errno == ENOENT)
        return FailWith(ERROR_PATH_NOT_FOUND);
    return Fail(errno);
}

bool CKyrPosixFileSystem::RemoveDirectory(const std::wstring& path)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(KyrNativePath(path)) || fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    if (S_ISLNK(st.st_mode))
        return unlinkat(at.Folder(), at.Name(), 0) == 0 ? true : Fail(errno);
    if (!S_ISDIR(st.st_mode))
        return FailWith(ERROR_DIRECTORY);
    if (unlinkat(at.Folder(), at.Name(), AT_REMOVEDIR) != 0)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::CreateHardLink(const std::wstring& existing, const std::wstring& link)
{
    CKyrResolvedPath sourceAt;
    CKyrResolvedPath targetAt;
    if (!sourceAt.Resolve(KyrNativePath(existing)) || !targetAt.Resolve(KyrNativePath(link)))
        return Fail(errno);
    if (linkat(sourceAt.Folder(), sourceAt.Name(), targetAt.Folder(), targetAt.Name(), 0) == 0)
        return true;
    // EPERM: a file system without hard links (or a file the kernel's link protection guards),
    // EXDEV: another file system; either way the file cannot get this second name.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK || errno == EXDEV)
        return FailWith(ERROR_NOT_SUPPORTED);
    return Fail(errno);
}

bool CKyrPosixFileSystem::CopyFileMode(const std::wstring& from, const std::wstring& to)
{
    CKyrResolvedPath sourceAt;
    CKyrResolvedPath targetAt;
    struct stat model;
    struct stat st;
    if (!sourceAt.Resolve(KyrNativePath(from)) || !targetAt.Resolve(KyrNativePath(to)) ||
        fstatat(sourceAt.Folder(), sourceAt.Name(), &model, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(targetAt.Folder(), targetAt.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    if (S_ISLNK(model.st_mode) || S_ISLNK(st.st_mode))
        return true;
    // Only the nine access bits: set-id bits of a file this program did not write are not carried
    // onto one it did.
    mode_t mode = model.st_mode & 0777;
    if (mode != (st.st_mode & 07777) && !ChangeMode(targetAt, mode))
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::SetExecutable(const std::wstring& path)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(KyrNativePath(path)) || fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno);
    if (S_ISLNK(st.st_mode))
        return true;
    mode_t mode = st.st_mode & 07777;
    mode |= (mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
    if (mode != (st.st_mode & 07777) && !ChangeMode(at, mode))
        return Fail(errno);
    return true;
}

HANDLE CKyrPosixFileSystem::OpenFile(const std::wstring& path, DWORD access, bool createAlways, DWORD shareMode)
{
    int flags = O_CLOEXEC;
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if (createAlways)
        flags |= O_CREAT | O_TRUNC;
    int fd = createAlways && (access & KYR_FILE_PRIVATE) != 0 ? CreatePrivate(KyrNativePath(path), flags)
                                                             : OpenAt(KyrNativePath(path), flags);
    if (fd < 0) {
        // Opening a folder for writing fails with EISDIR; report it as Windows does.
        if (errno == EISDIR)
            KyrSetLastError(ERROR_ACCESS_DENIED);
        else
            KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    return new SOpenFile{fd};
}

bool CKyrPosixFileSystem::GetFileSize(HANDLE file, int64_t& size)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Fail(errno);
    size = static_cast<int64_t>(st.st_size);
    return true;
}

bool CKyrPosixFileSystem::SetFilePointer(HANDLE file, int64_t offset, DWORD origin, int64_t& newPosition)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    int whence = origin == FILE_BEGIN ? SEEK_SET : origin == FILE_CURRENT ? SEEK_CUR : origin == FILE_END ? SEEK_END : -1;
    if (whence < 0)
        return FailWith(ERROR_INVALID_PARAMETER);
    off_t position = lseek(fd, static_cast<off_t>(offset), whence);
    if (position < 0)
        return errno == EINVAL ? FailWith(ERROR_NEGATIVE_SEEK) : Fail(errno);
    newPosition = static_cast<int64_t>(position);
    return true;
}

bool CKyrPosixFileSystem::ReadFile(HANDLE file, void* buffer, DWORD size, DWORD& done)
{
    done = 0;
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    char* out = static_cast<char*>(buffer);
    while (done < size) {
        ssize_t got = read(fd, out + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        if (got == 0)
            break;
        done += static_cast<DWORD>(got);
    }
    return true;
}

bool CKyrPosixFileSystem::WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD& done)
{
    done = 0;
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    const char* in = static_cast<const char*>(buffer);
    while (done < size) {
        ssize_t put = write(fd, in + done, size - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        done += static_cast<DWORD>(put);
    }
    return true;
}

bool CKyrPosixFileSystem::SetEndOfFile(HANDLE file)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(fd, position) != 0)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::FlushFile(HANDLE file)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    if (fsync(fd) != 0)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::CloseFile(HANDLE file)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    delete static_cast<SOpenFile*>(file);
    // The descriptor is released even when close reports an error; it must not be closed again.
    if (close(fd) != 0 && errno != EINTR)
        return Fail(errno);
    return true;
}

bool CKyrPosixFileSystem::WriteFileAt(HANDLE file, int64_t offset, const SKyrWriteBuffer* buffers, int count,
                                      DWORD& done)
{
    done = 0;
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    if (offset < 0 || count < 0 || (count > 0 && buffers == nullptr))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::vector<iovec> pieces;
    pieces.reserve(static_cast<size_t>(count));
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (buffers[i].size == 0)
            continue;
        total += buffers[i].size;
        pieces.push_back(iovec{const_cast<void*>(buffers[i].data), buffers[i].size});
    }
    if (total > UINT32_MAX)
        return FailWith(ERROR_INVALID_PARAMETER);
    // A short write goes on with what is left, from the first piece not yet written whole.
    size_t first = 0;
    while (first < pieces.size()) {
        const int n = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t put = pwritev(fd, &pieces[first], n, static_cast<off_t>(offset) + done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno);
        }
        if (put == 0)
            return FailWith(ERROR_DISK_FULL);
        done += static_cast<DWORD>(put);
        for (size_t left = static_cast<size_t>(put); left > 0;) {
            iovec& piece = pieces[first];
            const size_t step = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + step;
            piece.iov_len -= step;
            left -= step;
            if (piece.iov_len == 0)
                ++first;
        }
    }
    return true;
}

bool CKyrPosixFileSystem::FlushFileData(HANDLE file)
{
    int fd = FdOf(file);
    if (fd < 0)
        return FailWith(ERROR_INVALID_HANDLE);
    if (fdatasync(fd) != 0)
        return Fail(errno);
    return true;
}

HANDLE CKyrPosixFileSystem::FindFirst(const std::wstring& pattern, WIN32_FIND_DATAW& entry)
{
    size_t separator = pattern.find_last_of(L"\\/");
    std::wstring folder = separator == std::wstring::npos ? L"." : pattern.substr(0, separator);
    if (folder.empty())
        folder = L"/";
    std::wstring mask = separator == std::wstring::npos ? pattern : pattern.substr(separator + 1);
    DIR* dir = OpenListing(KyrNativePath(folder));
    if (dir == nullptr) {
        if (errno == ENOENT)
            KyrSetLastError(ERROR_PATH_NOT_FOUND);
        else
            KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    SSearch* search = new SSearch{dir, mask};
    if (!NextMatch(*search, entry, ERROR_FILE_NOT_FOUND)) {
        DWORD code = KyrGetLastError();
        closedir(dir);
        delete search;
        KyrSetLastError(code);
        return INVALID_HANDLE_VALUE;
    }
    return search;
}

bool CKyrPosixFileSystem::FindNext(HANDLE search, WIN32_FIND_DATAW& entry)
{
    if (search == nullptr || search == INVALID_HANDLE_VALUE)
        return FailWith(ERROR_INVALID_HANDLE);
    return NextMatch(*static_cast<SSearch*>(search), entry, ERROR_NO_MORE_FILES);
}

bool CKyrPosixFileSystem::FindClose(HANDLE search)
{
    if (search == nullptr || search == INVALID_HANDLE_VALUE)
        return FailWith(ERROR_INVALID_HANDLE);
    SSearch* state = static_cast<SSearch*>(search);
    int result = closedir(state->dir);
    int err = errno;
    delete state;
    return result == 0 ? true : Fail(err);
}

FILE* CKyrPosixFileSystem::OpenStdio(const std::wstring& path, const char* mode)
{
    std::string native = KyrNativePath(path);
    CKyrResolvedPath at;
    if (!at.Resolve(native))
        return nullptr;
    if (!at.Beneath()) {
        std::string fullMode = std::string(mode) + "e"; // close on exec
        return fopen(native.c_str(), fullMode.c_str());
    }
    int flags = StdioFlags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = OpenAt(native, flags);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return stream;
}

void CKyrPosixFileSystem::Pause(double seconds)
{
    double milliseconds = seconds * 1000.0;
    KyrSleepMs(milliseconds <= 0.0 ? 0 : milliseconds >= 4294967295.0 ? INFINITE - 1
                                                                      : static_cast<uint32_t>(milliseconds));
}
