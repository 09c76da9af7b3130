#include "Platform/KyrFileLock.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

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

int FailErrno(int err)
{
    KyrSetLastErrorFromErrno(err);
    return FAILED;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errors of an open by name that mean another entry stands there since the look.
bool Changed(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == EISDIR; }

// Whether a taker holds the lock of the file open at fd: a write lock, which only who may write the
// file can place. Reading access is enough to ask.
bool WriteLocked(int fd)
{
    struct flock probe = WholeFile(F_RDLCK); // conflicts with write locks only
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
}

// How long a holder waits for a taker to put its file back at the name (see AtItsName): its pause
// between two looks, and how many looks.
constexpr std::chrono::milliseconds kSettlePause(1);
constexpr int kSettleLooks = 2000;

constexpr size_t kFreshSuffix = 1 + 16; // "." and 8 random bytes in hex

// Whether the file stands in the folder under a fresh name of name's (name, ".", 16 hex digits).
bool StandsBeside(int folder, const std::string& name, const struct stat& file)
{
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0)
            close(listing);
        return false;
    }
    bool found = false;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.size() != name.size() + kFreshSuffix || entryName.compare(0, name.size(), name) != 0 ||
            entryName[name.size()] != '.' ||
            entryName.find_first_not_of("0123456789abcdef", name.size() + 1) != std::string::npos)
            continue;
        struct stat st;
        if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, file)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether the name in the folder names the file: 1 it does, 0 not (another entry or none stands
// there), -1 it cannot be looked at (the last error set).
int Names(int folder, const std::string& name, const struct stat& file)
{
    struct stat named;
    if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0)
        return SameFile(named, file) ? 1 : 0;
    if (errno == ENOENT)
        return 0;
    KyrSetLastErrorFromErrno(errno);
    return -1;
}

// A new lock file of the shape under a name of its own beside name, write-locked: its descriptor, or
// -1 with errno set. Its owner, the users and the groups may write it, others read it when
// othersRead; the list set here replaces whatever the folder would have it inherit.
int MakeFresh(int folder, const std::string& name, const std::vector<uid_t>& users, const std::vector<gid_t>& groups,
              bool othersRead, std::string& freshName)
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
    // Should the list not be set, the file stays as made: with mode 0600 whatever it inherited lets
    // nobody but its owner in.
    (void)KyrSetAccess(fresh.m_fd, othersRead ? 0644 : 0600, users, groups, 6);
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

// What the owning folder decides for one TryLock.
struct CKyrFileLock::SRules
{
    // Who besides root may change the owning folder.
    SKyrFolderSharing m_sharing;
    // This user's own lock files count: root's and the folder owner's do, nobody else's.
    bool m_maker = true;
    // Others may read a fresh file of this taker's: nobody else may change the folder.
    bool m_othersRead = false;

    // Besides this taker, who may write a fresh file of its: the folder's owner and the users the
    // folder is shared with.
    std::vector<uid_t> FreshWriters() const { return m_sharing.UsersBut(geteuid()); }
    // Whether a lock file of this owner may count. Every other user can change the mode of a file of
    // hers at any moment, and a descriptor someone opened on it meanwhile outlives every change.
    bool OwnerCounts(uid_t owner) const { return owner == 0 || owner == m_sharing.m_owner; }
    // Whether someone besides the file's owner, the folder's owner and those the folder is shared
    // with could open the file for writing; a file whose access cannot be read counts as open.
    bool OpenToOthers(bool known, const SKyrWriters& writers) const
    {
        if (!known || writers.m_others)
            return true;
        for (uid_t user : writers.m_users) {
            if (!m_sharing.HasUser(user))
                return true;
        }
        for (gid_t group : writers.m_groups) {
            if (!m_sharing.HasGroup(group))
                return true;
        }
        return false;
    }
    // Whether a counting file nobody holds is renewed rather than locked: this user may not write it,
    // root's launcher finds another's, others could read it in a shared folder, or it keeps one of
    // those the folder is shared with from its lock.
    bool Renews(const struct stat& st, bool writable, const SKyrWriters& writers) const
    {
        if (!m_maker)
            return false;
        if (!writable || (geteuid() == 0 && st.st_uid != 0) || (m_sharing.Shared() && (st.st_mode & S_IROTH) != 0))
            return true;
        for (uid_t user : FreshWriters()) {
            if (user != st.st_uid && !writers.HasUser(user))
                return true;
        }
        for (gid_t group : m_sharing.m_groups) {
            if (!writers.HasGroup(group))
                return true;
        }
        return false;
    }
};

bool CKyrFileLock::TryLock(const std::wstring& path, const std::wstring& owningFolder)
{
    m_replaced.clear();
    m_replacedWhy = REPLACED_NONE;
    m_refused = REFUSED_NONE;
    m_refusedOwner = 0;
    if (m_fd >= 0)
        return true;
    m_path = KyrNativePath(path);
    SPlace place;
    if (!place.Set(m_path)) {
        KyrSetLastErrorFromErrno(errno);
        m_refused = REFUSED_FAILED;
        return false;
    }
    SFd owning(owningFolder.empty() ? -1
                                    : open(KyrNativePath(owningFolder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int owningFd = owningFolder.empty() ? place.m_folder : owning.m_fd;
    SRules rules;
    if (owningFd < 0 || !KyrSharingOf(owningFd, rules.m_sharing)) {
        if (owningFd < 0)
            KyrSetLastErrorFromErrno(errno);
        m_refused = REFUSED_FAILED;
        return false;
    }
    rules.m_maker = rules.OwnerCounts(geteuid());
    rules.m_othersRead = !rules.m_sharing.Shared() && geteuid() != 0;
    m_maker = rules.m_maker;
    m_sharer = rules.m_sharing.IncludesThisUser();
    for (int look = 0; look < kLooks; ++look) {
        const int result = Attempt(rules, place.m_folder, place.m_name);
        if (result == HELD && !m_replaced.empty())
            m_replaced = place.m_folderPath + "/" + m_replaced;
        if (result == FAILED && m_refused == REFUSED_NONE)
            m_refused = REFUSED_FAILED;
        if (result != AGAIN)
            return result == HELD;
    }
    Refuse(REFUSED_HELD);
    return false;
}

int CKyrFileLock::Refuse(ERefused why, uid_t owner)
{
    m_refused = why;
    m_refusedOwner = owner;
    switch (why) {
    case REFUSED_HELD:
        KyrSetLastError(ERROR_LOCK_VIOLATION);
        break;
    case REFUSED_NOT_PERMITTED:
        KyrSetLastError(ERROR_PRIVILEGE_NOT_HELD);
        break;
    case REFUSED_READ_LOCK:
        KyrSetLastError(ERROR_SHARING_VIOLATION);
        break;
    case REFUSED_UNWRITABLE:
        KyrSetLastError(ERROR_ACCESS_DENIED);
        break;
    default:
        KyrSetLastError(ERROR_CANT_ACCESS_FILE);
        break;
    }
    return FAILED;
}

int CKyrFileLock::Attempt(const SRules& rules, int folder, const std::string& name)
{
    struct stat seen;
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return FailErrno(errno);
        return rules.m_maker ? PutFresh(rules, folder, name, nullptr, REPLACED_NONE, REFUSED_MISSING)
                             : Refuse(REFUSED_MISSING);
    }
    if (!S_ISREG(seen.st_mode)) {
        return rules.m_maker ? Replace(rules, folder, name, seen, -1, REPLACED_KIND, REFUSED_KIND)
                             : Refuse(REFUSED_KIND, seen.st_uid);
    }
    // Whoever holds a lock on such a file, it counts for nothing. Only root can change a file's owner.
    if (!rules.OwnerCounts(seen.st_uid)) {
        return rules.m_maker ? Replace(rules, folder, name, seen, -1, REPLACED_OWNER, REFUSED_OWNER)
                             : Refuse(REFUSED_OWNER, seen.st_uid);
    }
    const int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    SFd file(openat(folder, name.c_str(), O_RDWR | flags));
    const bool writable = file.m_fd >= 0;
    const int writeError = writable ? 0 : errno;
    if (!writable) {
        if (Changed(writeError))
            return AGAIN;
        if (writeError != EACCES && writeError != EPERM && writeError != EROFS)
            return FailErrno(writeError);
        // This user may not write the file (or nobody may, here): it may only ask whether someone
        // holds it, if it may read it.
        file.m_fd = openat(folder, name.c_str(), O_RDONLY | flags);
        if (file.m_fd < 0) {
            if (Changed(errno))
                return AGAIN;
            return errno == EACCES || errno == EPERM ? Refuse(REFUSED_UNREADABLE, seen.st_uid) : FailErrno(errno);
        }
    }
    struct stat st;
    if (fstat(file.m_fd, &st) != 0)
        return FailErrno(errno);
    if (!SameFile(st, seen))
        return AGAIN;
    // Anyone who could write such a file could hold it against every launcher: its lock counts for
    // nothing, whoever holds it.
    SKyrWriters writers;
    const bool known = KyrWritersOf(file.m_fd, writers);
    if (rules.OpenToOthers(known, writers)) {
        return rules.m_maker ? Replace(rules, folder, name, st, file.Take(), REPLACED_OPEN, REFUSED_OPEN)
                             : Refuse(REFUSED_OPEN, st.st_uid);
    }
    if (!writable) {
        if (WriteLocked(file.m_fd))
            return Refuse(REFUSED_HELD);
        if (writeError == EROFS)
            return FailErrno(EROFS);
        if (rules.Renews(st, false, writers))
            return Replace(rules, folder, name, st, file.Take(), REPLACED_RENEWED, REFUSED_NOT_PERMITTED);
        // Who may change the folder, not this file (a member, before root's start gave the group its
        // write), is not told that the folder is not its to update.
        const bool changesFolder = faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
        return Refuse(changesFolder ? REFUSED_UNWRITABLE : REFUSED_NOT_PERMITTED, st.st_uid);
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(file.m_fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EAGAIN && errno != EACCES)
            return FailErrno(errno);
        if (WriteLocked(file.m_fd))
            return Refuse(REFUSED_HELD);
        // Only read locks stand in the way: no taker's (a reader can place them), so none keeps a
        // maker out.
        return rules.m_maker ? Replace(rules, folder, name, st, file.Take(), REPLACED_READ_LOCK, REFUSED_READ_LOCK)
                             : Refuse(REFUSED_READ_LOCK, st.st_uid);
    }
    if (rules.Renews(st, true, writers))
        return Replace(rules, folder, name, st, file.Take(), REPLACED_RENEWED, REFUSED_NOT_PERMITTED);
    // Locked; but a taker that replaced the file meanwhile holds the one at the path now.
    struct stat now;
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st))
        return AGAIN;
    m_fd = file.Take();
    return HELD;
}

int CKyrFileLock::Replace(const SRules& rules, int folder, const std::string& name, const struct stat& judged, int fd,
                          EReplaced why, ERefused refusal)
{
    SFd judgedFile(fd);
    // A counting file is kept from every writer until it is swapped out: a read lock of this taker's
    // own (in place of its write lock, if it has one) lets no taker lock it meanwhile, and a taker
    // that locked it first shows here as a holder.
    if (why == REPLACED_READ_LOCK || why == REPLACED_RENEWED) {
        struct flock lock = WholeFile(F_RDLCK);
        if (fcntl(judgedFile.m_fd, F_OFD_SETLK, &lock) != 0)
            return errno == EAGAIN || errno == EACCES ? AGAIN : FailErrno(errno);
    }
    return PutFresh(rules, folder, name, &judged, why, refusal);
}

int CKyrFileLock::PutFresh(const SRules& rules, int folder, const std::string& name, const struct stat* judged,
                           EReplaced why, ERefused refusal)
{
    std::string freshName;
    SFd fresh(MakeFresh(folder, name, rules.FreshWriters(), rules.m_sharing.m_groups, rules.m_othersRead, freshName));
    if (fresh.m_fd < 0) {
        if (errno == EAGAIN)
            return AGAIN;
        // Who may not make a file in the folder cannot update it either.
        return errno == EACCES ? Refuse(refusal, judged != nullptr ? judged->st_uid : 0) : FailErrno(errno);
    }
    // What stands there must still be what was judged: a taker that replaced it meanwhile holds the
    // file there now, and an exchange would take that file from its name for a moment.
    struct stat there;
    if (judged != nullptr &&
        (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, *judged))) {
        (void)unlinkat(folder, freshName.c_str(), 0);
        return AGAIN;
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

bool CKyrFileLock::AtItsName() const
{
    if (m_fd < 0) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct stat held;
    if (fstat(m_fd, &held) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    for (int look = 0;; ++look) {
        // Resolved again, as a new taker resolves it: a folder on the way may have been moved too.
        SPlace place;
        if (!place.Set(m_path)) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        int here = Names(place.m_folder, place.m_name, held);
        if (here != 0)
            return here > 0;
        // A taker that judged what stood there before this one replaced it may have exchanged its
        // fresh file for this one; it finds out at once and puts this one back. Until then this one
        // stands beside the path under that taker's fresh name. Looked at in this order (the name
        // again after the folder), a file put back meanwhile is found at its name.
        const bool beside = StandsBeside(place.m_folder, place.m_name, held);
        here = Names(place.m_folder, place.m_name, held);
        if (here != 0)
            return here > 0;
        if (!beside || look >= kSettleLooks)
            break;
        std::this_thread::sleep_for(kSettlePause);
    }
    KyrSetLastError(ERROR_FILE_INVALID);
    return false;
}

void CKyrFileLock::Unlock()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
