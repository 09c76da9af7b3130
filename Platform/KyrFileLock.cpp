#include "Platform/KyrFileLock.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Platform/CKyrNameWatch.h"
#include "Platform/KyrAsideName.h"
#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/KyrScopedFd.h"
#include "Platform/KyrTreeWalk.h"

namespace {

// Looks at the path this many times: each further look follows a change another taker made
// meanwhile (it replaced the file, or stepped back from a replacement); past that, one of them has it.
constexpr int kLooks = 6;

constexpr int HELD = 1;
constexpr int FAILED = 0;
constexpr int AGAIN = -1;

// How long a taker that replaces a name waits for other takers that replace it at the same moment
// and go first: its pause between two looks, and how many looks.
constexpr std::chrono::milliseconds kRivalPause(1);
constexpr int kRivalLooks = 2000;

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

int FailErrno(int err)
{
    KyrSetLastErrorFromErrno(err);
    return FAILED;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errors of an open by name that mean another entry stands there since the look.
bool Changed(int err) { return err == ENOENT || err == ELOOP || err == ENXIO || err == EISDIR || err == ENOTDIR; }

// Whether a taker holds the lock of the file open at fd: a write lock, which only who may write the
// file can place. Reading access is enough to ask.
bool WriteLocked(int fd)
{
    struct flock probe = WholeFile(F_RDLCK); // conflicts with write locks only
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
}

// Whether the file is of the shape a taker makes: empty, one name, not for its owner or others to
// run, no set-id bit (the group class's bits are the access list's mask, which a grant may widen). A
// second name may be a program of the folder (or of anywhere its owner may link from), data may be
// what a program reads: neither is a lock file, whoever owns it.
bool OfTheShape(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0 &&
           (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IXUSR | S_IXOTH)) == 0;
}

// A new lock file of the shape under a fresh name of name's, write-locked: its descriptor, or -1 with
// errno set. Its owner, the users and the groups may write it, others read it when othersRead; the
// list set here replaces whatever the folder would have it inherit. The lock comes before the list:
// nobody but its owner (and root) may open the file until it is locked.
int MakeFresh(int folder, const std::string& name, const std::vector<uid_t>& users, const std::vector<gid_t>& groups,
              bool othersRead, std::string& freshName)
{
    freshName = KyrFreshAsideName(name);
    if (freshName.empty())
        return -1;
    SKyrScopedFd fresh(openat(folder, freshName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (fresh.m_fd < 0)
        return -1;
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fresh.m_fd, F_OFD_SETLK, &lock) != 0) {
        // Another process of this user (or root's) that found the new name locked it first.
        const int err = errno;
        (void)unlinkat(folder, freshName.c_str(), 0);
        errno = err == EACCES ? EAGAIN : err;
        return -1;
    }
    // Should the list not be set, the file stays as made: with mode 0600 whatever it inherited lets
    // nobody but its owner in.
    (void)KyrSetAccess(fresh.m_fd, othersRead ? 0644 : 0600, users, groups, 6);
    return fresh.Take();
}

std::string TrimSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// What a taker's claim on a name of a folder ends with: its file is removed (a step back, or the end
// of a folder's replacement); a claim that became the lock file is taken from it first.
struct SClaim
{
    SClaim(int folder, std::string name, int fd) : m_folder(folder), m_name(std::move(name)), m_fd(fd) {}
    ~SClaim()
    {
        if (m_fd.m_fd >= 0)
            (void)unlinkat(m_folder, m_name.c_str(), 0);
    }
    SClaim(const SClaim&) = delete;
    SClaim& operator=(const SClaim&) = delete;
    int m_folder;
    std::string m_name;
    SKyrScopedFd m_fd;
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
    // Whether a lock file (or a folder on its way) of this owner may count. Every other user can
    // change the mode of a file of hers at any moment, and a descriptor someone opened on it
    // meanwhile outlives every change.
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
    // A fresh lock file (a claim) of this taker's beside name; -1 with errno set.
    int MakeClaim(int folder, const std::string& name, std::string& claimName) const
    {
        return MakeFresh(folder, name, FreshWriters(), m_sharing.m_groups, m_othersRead, claimName);
    }
    // Looks beside name for the claims of other takers that replace it at this moment (fresh files of
    // counting owners, write-locked; one this taker may not open counts as one) while its own is
    // claimName: -1 one with a smaller name (this taker steps back), 1 only larger ones (it waits for
    // them to go), 0 none.
    int Rivals(int folder, const std::string& name, const std::string& claimName) const
    {
        DIR* dir = KyrOpenListing(folder);
        if (dir == nullptr)
            return 0;
        int result = 0;
        while (const struct dirent* entry = readdir(dir)) {
            const std::string entryName = entry->d_name;
            if (entryName == claimName || !KyrIsAsideName(entryName, name))
                continue;
            struct stat st;
            if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                !OwnerCounts(st.st_uid))
                continue;
            SKyrScopedFd other(openat(folder, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
            if (other.m_fd >= 0 ? !WriteLocked(other.m_fd) : errno != EACCES)
                continue;
            if (entryName < claimName) {
                result = -1;
                break;
            }
            result = 1;
        }
        closedir(dir);
        return result;
    }
    // Waits while other takers with smaller claims replace the name; false: this taker steps back.
    bool GoesOn(int folder, const std::string& name, const std::string& claimName) const
    {
        for (int look = 0;; ++look) {
            const int rivals = Rivals(folder, name, claimName);
            if (rivals == 0)
                return true;
            if (rivals < 0 || look >= kRivalLooks)
                return false;
            std::this_thread::sleep_for(kRivalPause);
        }
    }
};

CKyrFileLock::CKyrFileLock() = default;

CKyrFileLock::~CKyrFileLock() { Unlock(); }

bool CKyrFileLock::TryLock(const std::wstring& path, const std::wstring& owningFolder)
{
    m_replaced.clear();
    m_replacedFolder.clear();
    m_replacedWhy = REPLACED_NONE;
    m_refused = REFUSED_NONE;
    m_refusedOwner = 0;
    if (m_fd >= 0)
        return true;
    m_path = KyrNativePath(path);
    m_owningPath = owningFolder.empty() ? std::string() : TrimSeparators(KyrNativePath(owningFolder));
    // Below the owning folder the folders on the way are judged; elsewhere they are only resolved.
    std::string below;
    const bool reached = KyrPathBelow(m_path, m_owningPath, below);
    const size_t lastSlash = below.find_last_of('/');
    const std::string onTheWay = !reached || lastSlash == std::string::npos ? std::string() : below.substr(0, lastSlash);
    SKyrScopedFd owning(-1);
    if (!m_owningPath.empty()) {
        owning.Reset(open(m_owningPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        SKyrNamePlace place;
        if (place.Set(m_path, m_owningPath))
            owning.Reset(fcntl(place.m_folder, F_DUPFD_CLOEXEC, 0));
    }
    SRules rules;
    if (owning.m_fd < 0 || !KyrSharingOf(owning.m_fd, rules.m_sharing)) {
        if (owning.m_fd < 0)
            KyrSetLastErrorFromErrno(errno);
        m_refused = REFUSED_FAILED;
        return false;
    }
    rules.m_maker = rules.OwnerCounts(geteuid());
    rules.m_othersRead = !rules.m_sharing.Shared() && geteuid() != 0;
    m_maker = rules.m_maker;
    m_sharer = rules.m_sharing.IncludesThisUser();
    for (int look = 0; look < kLooks; ++look) {
        SKyrNamePlace place;
        if (reached) {
            const int result = Reach(rules, owning.m_fd, m_owningPath, onTheWay, place);
            place.m_name = below.substr(lastSlash == std::string::npos ? 0 : lastSlash + 1);
            if (result == AGAIN)
                continue;
            if (result != HELD) {
                if (m_refused == REFUSED_NONE)
                    m_refused = REFUSED_FAILED;
                return false;
            }
        } else if (!place.Set(m_path, m_owningPath)) {
            KyrSetLastErrorFromErrno(errno);
            m_refused = REFUSED_FAILED;
            return false;
        }
        const int result = Attempt(rules, place.m_folder, place.m_name);
        if (result == HELD) {
            if (!m_replaced.empty())
                m_replaced = place.m_folderPath + "/" + m_replaced;
            Watch(place.m_folder, place.m_name);
            // Moved away while the watch began: as if another taker had been first.
            if (m_watch->Stands() != 1) {
                Unlock();
                continue;
            }
            return true;
        }
        if (result == FAILED && m_refused == REFUSED_NONE)
            m_refused = REFUSED_FAILED;
        if (result != AGAIN)
            return false;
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

int CKyrFileLock::Reach(const SRules& rules, int owning, const std::string& owningPath, const std::string& relative,
                        SKyrNamePlace& place)
{
    SKyrScopedFd current(fcntl(owning, F_DUPFD_CLOEXEC, 0));
    if (current.m_fd < 0)
        return FailErrno(errno);
    std::string currentPath = owningPath;
    size_t start = 0;
    // Each folder made or moved aside here is looked at again; a few changes of other users in a row
    // leave the rest to the next look of the whole path.
    int changes = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        if (name.empty() || name == ".") {
            start = end + 1;
            continue;
        }
        if (name == "..")
            return FailErrno(ELOOP);
        struct stat seen;
        const bool exists = fstatat(current.m_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            return FailErrno(errno);
        if (exists && S_ISDIR(seen.st_mode) && rules.OwnerCounts(seen.st_uid)) {
            SKyrScopedFd next(openat(current.m_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened;
            if (next.m_fd < 0 || fstat(next.m_fd, &opened) != 0 || !SameFile(opened, seen))
                return next.m_fd < 0 && !Changed(errno) ? FailErrno(errno) : AGAIN;
            current.Reset(next.Take());
            currentPath += "/" + name;
            start = end + 1;
            continue;
        }
        // Nobody but a maker makes or replaces anything on the way.
        if (!rules.m_maker)
            return exists ? Refuse(REFUSED_FOLDER, seen.st_uid) : Refuse(REFUSED_MISSING);
        if (++changes > 2)
            return AGAIN;
        const uid_t owner = exists ? seen.st_uid : 0;
        std::string claimName;
        SClaim claim(current.m_fd, std::string(), rules.MakeClaim(current.m_fd, name, claimName));
        claim.m_name = claimName;
        if (claim.m_fd.m_fd < 0) {
            if (errno == EAGAIN)
                return AGAIN;
            return errno == EACCES ? Refuse(exists ? REFUSED_FOLDER : REFUSED_MISSING, owner) : FailErrno(errno);
        }
        if (!rules.GoesOn(current.m_fd, name, claimName))
            return AGAIN;
        struct stat there;
        const bool stands = fstatat(current.m_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (stands != exists || (exists && !SameFile(there, seen)))
            return AGAIN;
        if (exists) {
            // Moved aside under a fresh name; what went must be what was judged, else it goes back.
            const std::string aside = KyrFreshAsideName(name);
            if (aside.empty())
                return FailErrno(errno);
            if (renameat2(current.m_fd, name.c_str(), current.m_fd, aside.c_str(), RENAME_NOREPLACE) != 0)
                return errno == ENOENT || errno == EEXIST ? AGAIN : FailErrno(errno);
            struct stat moved;
            if (fstatat(current.m_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(moved, seen)) {
                (void)renameat2(current.m_fd, aside.c_str(), current.m_fd, name.c_str(), RENAME_NOREPLACE);
                return AGAIN;
            }
            m_replacedFolder = currentPath + "/" + aside;
        }
        if (mkdirat(current.m_fd, name.c_str(), 0777) != 0)
            return errno == EEXIST ? AGAIN : errno == EACCES ? Refuse(REFUSED_MISSING) : FailErrno(errno);
        SKyrScopedFd made(openat(current.m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat madeStat;
        if (made.m_fd >= 0 && fstat(made.m_fd, &madeStat) == 0 && madeStat.st_uid == geteuid()) {
            if (KyrShareNewEntry(made.m_fd, rules.m_sharing))
                KyrSayOnceWhereTheGroupIsNotPassedOn(made.m_fd, rules.m_sharing, currentPath + "/" + name);
            else
                KYR_PLATFORM_LOG(KYR_LOG_WARNING, "The lock file's folder %s/%s is not shared as its folder is, errno %d",
                                 currentPath.c_str(), name.c_str(), errno);
        }
        // Looked at again: another user may have put something there meanwhile.
    }
    place.m_folder = current.Take();
    place.m_folderPath = currentPath;
    return HELD;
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
    SKyrScopedFd file(openat(folder, name.c_str(), O_RDWR | flags));
    const bool writable = file.m_fd >= 0;
    const int writeError = writable ? 0 : errno;
    if (!writable) {
        if (Changed(writeError))
            return AGAIN;
        if (writeError != EACCES && writeError != EPERM && writeError != EROFS && writeError != ETXTBSY)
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
    // A file of another shape is no lock file, whoever holds a lock on it: a second name of a program,
    // say, which a member may write and so hold.
    if (!OfTheShape(st)) {
        return rules.m_maker ? Replace(rules, folder, name, st, file.Take(), REPLACED_SHAPE, REFUSED_SHAPE)
                             : Refuse(REFUSED_SHAPE, st.st_uid);
    }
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
    SKyrScopedFd judgedFile(fd);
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
    // The fresh file is this taker's claim on the name while it replaces what stands there.
    std::string freshName;
    SClaim fresh(folder, std::string(), rules.MakeClaim(folder, name, freshName));
    fresh.m_name = freshName;
    if (fresh.m_fd.m_fd < 0) {
        if (errno == EAGAIN)
            return AGAIN;
        // Who may not make a file in the folder cannot update it either.
        return errno == EACCES ? Refuse(refusal, judged != nullptr ? judged->st_uid : 0) : FailErrno(errno);
    }
    if (!rules.GoesOn(folder, name, freshName))
        return AGAIN;
    // What stands there must still be what was judged: another user may have changed it.
    struct stat there;
    if (judged != nullptr &&
        (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, *judged)))
        return AGAIN;
    // Into a free place only, or in exchange for what stands there.
    const unsigned how = judged == nullptr ? RENAME_NOREPLACE : RENAME_EXCHANGE;
    if (renameat2(folder, freshName.c_str(), folder, name.c_str(), how) != 0)
        return errno == EEXIST || errno == ENOENT ? AGAIN : FailErrno(errno);
    struct stat out;
    if (judged != nullptr &&
        (fstatat(folder, freshName.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(out, *judged))) {
        // Another user moved entries meanwhile: what stood at the name goes back, this file away.
        if (renameat2(folder, freshName.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
            const int err = errno;
            fresh.m_fd.Reset(-1); // what stands under the fresh name now is not this taker's
            return FailErrno(err);
        }
        return AGAIN;
    }
    m_fd = fresh.m_fd.Take();
    if (judged != nullptr) {
        m_replaced = freshName;
        m_replacedWhy = why;
    }
    return HELD;
}

void CKyrFileLock::Watch(int folder, const std::string& name)
{
    struct stat held;
    if (fstat(m_fd, &held) != 0)
        held = {};
    m_watch = std::make_unique<CKyrNameWatch>(m_path, m_owningPath, held);
    // The folders between the owning folder and the lock file's own, which is watched with its names.
    std::vector<int> onTheWay;
    std::string below;
    const size_t last = KyrPathBelow(m_path, m_owningPath, below) ? below.find_last_of('/') : std::string::npos;
    if (last != std::string::npos) {
        const std::string folders = below.substr(0, last);
        SKyrScopedFd owning(open(m_owningPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (size_t slash = folders.find('/'); owning.m_fd >= 0 && slash != std::string::npos;
             slash = folders.find('/', slash + 1)) {
            const int fd = KyrOpenFolderBeneath(owning.m_fd, folders.substr(0, slash));
            if (fd >= 0)
                onTheWay.push_back(fd);
        }
    }
    m_watch->Start(folder, name, onTheWay);
    for (int fd : onTheWay)
        close(fd);
}

bool CKyrFileLock::IsAsideName(const std::string& entry, const std::string& name) { return KyrIsAsideName(entry, name); }

double CKyrFileLock::SinceTheWayChanged() const
{
    // The folders from the owning one down to the lock file's, as far as they stand: where one is
    // missing or no folder, its parent's change time tells when that came about.
    std::vector<int> folders;
    std::string below;
    if (KyrPathBelow(m_path, m_owningPath, below)) {
        const int owning = open(m_owningPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (owning >= 0)
            folders.push_back(owning);
        const size_t last = below.find_last_of('/');
        for (size_t slash = below.find('/'); owning >= 0 && last != std::string::npos && slash <= last;
             slash = below.find('/', slash + 1)) {
            const int fd = KyrOpenFolderBeneath(owning, below.substr(0, slash));
            if (fd < 0)
                break;
            folders.push_back(fd);
        }
    } else {
        SKyrNamePlace place;
        if (place.Set(m_path, m_owningPath))
            folders.push_back(fcntl(place.m_folder, F_DUPFD_CLOEXEC, 0));
    }
    struct timespec newest = {};
    bool seen = false;
    for (int fd : folders) {
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            if (!seen || st.st_ctim.tv_sec > newest.tv_sec ||
                (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
                newest = st.st_ctim;
            seen = true;
        }
        if (fd >= 0)
            close(fd);
    }
    struct timespec now;
    if (!seen || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0.0;
    const double since = static_cast<double>(now.tv_sec - newest.tv_sec) + (now.tv_nsec - newest.tv_nsec) / 1e9;
    return since > 0.0 ? since : 0.0;
}

bool CKyrFileLock::AtItsName() const
{
    if (m_fd < 0 || !m_watch) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return m_watch->Stands() == 1;
}

void CKyrFileLock::OnLeavingItsName(std::function<void()> call)
{
    if (m_watch)
        m_watch->OnLeaving(std::move(call));
}

void CKyrFileLock::Unlock()
{
    m_watch.reset();
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}
