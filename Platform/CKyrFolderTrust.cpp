/*
 * Finds out who, apart from the accounts a folder is shared with, could change its files.
 * CKyrFolderTrust::OutsiderOf judges one open entry: it looks at the owner and the writers, and
 * drops a finding when nobody can change the entry anyway. KyrFindOutsiders applies this to a
 * whole tree through CFinder, KyrFindOutsiderOnWay to each step of one path, and
 * KyrFindOutsiderBelow reads the sharing first and then follows such a path. The boolean results
 * tell whether the look itself succeeded; the finding is returned separately. Answers about users,
 * groups and mounts are remembered in the trust object, so it does not notice later changes to
 * them.
 */
#include "Platform/CKyrFolderTrust.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Platform/KyrLastError.h"
#include "Platform/KyrScopedFd.h"
#include "Platform/KyrSecurity.h"
#include "Platform/KyrTreeWalk.h"

namespace {

std::string UserWords(uint32_t user)
{
    // An account that has been deleted has no name, so its number is shown instead, as in "user
    // 1001".
    const std::string name = KyrUserName(user);
    return "user " + (name.empty() ? std::to_string(user) : name);
}

std::string GroupWords(uint32_t group)
{
    const std::string name = KyrGroupName(group);
    return "group " + (name.empty() ? std::to_string(group) : name);
}

// The path as one word of a shell's command line.
std::string Quoted(const std::string& path)
{
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string SKyrOutsider::Who() const
{
    switch (m_kind) {
    case OWNER:
    case USER:
        return UserWords(m_id);
    case EVERYONE:
        return "every local user";
    case GROUP:
        return GroupWords(m_id);
    case DEEP:
        return "anyone";
    default:
        return std::string();
    }
}

std::string SKyrOutsider::Words() const
{
    if (m_kind == OWNER)
        return "it is " + Who() + "'s";
    if (m_kind == DEEP)
        return "it lies deeper than " + std::to_string(KYR_WALK_MAX_DEPTH) + " folders, where nothing is looked at";
    return m_kind == NONE ? std::string() : Who() + " may write it";
}

// Gives a hint for a person to read, not a command to run unseen: the answer for a group joins two
// commands with "or".
std::string SKyrOutsider::Remedy(const std::string& path, uid_t owner) const
{
    const std::string name = KyrUserName(owner);
    switch (m_kind) {
    case OWNER:
        return "chown " + (name.empty() ? std::to_string(owner) : name) + " " + Quoted(path);
    case EVERYONE:
        return "chmod o-w " + Quoted(path);
    case USER:
        return "setfacl -x u:" + std::to_string(m_id) + " " + Quoted(path);
    case GROUP:
        // Both commands are named because the finding does not record whether the right comes from
        // the mode bits or from an entry of the access control list.
        return "chmod g-w " + Quoted(path) + " or setfacl -x g:" + std::to_string(m_id) + " " + Quoted(path);
    case DEEP:
        return "rm -r " + Quoted(path);
    default:
        return std::string();
    }
}

CKyrFolderTrust::CKyrFolderTrust(const SKyrFolderSharing& sharing, bool trustThisUser)
    : m_sharing(sharing), m_self(geteuid()), m_trustSelf(trustThisUser)
{
    // Cleared in this object's own copy only; the caller's sharing keeps its value.
    m_sharing.m_others = false;
}

// Trusts root, the users of the sharing, this process's effective user if that was asked for, and
// members of a shared group. Only the answer of the group lookup is remembered, as the other tests
// are cheap.
bool CKyrFolderTrust::TrustsUser(uid_t user)
{
    if (user == 0 || m_sharing.HasUser(user) || (m_trustSelf && user == m_self))
        return true;
    const auto known = m_users.find(user);
    if (known != m_users.end())
        return known->second;
    bool member = false;
    // Once one group matches, the || skips the lookup for the remaining groups.
    for (gid_t group : m_sharing.m_groups)
        member = member || KyrAccountIsInGroup(user, group);
    m_users[user] = member;
    return member;
}

// A group outside the sharing is trusted only if each of its accounts is. With accounts 0 and
// 1000, the answer depends on user 1000 alone, because root is trusted already.
bool CKyrFolderTrust::TrustsGroup(gid_t group)
{
    if (m_sharing.HasGroup(group))
        return true;
    const auto known = m_groups.find(group);
    if (known != m_groups.end())
        return known->second;
    // A group nobody holds cannot be told apart from one that only a program given it acts as.
    std::vector<uint32_t> accounts;
    // A lookup that fails counts as not trusted, and that answer is remembered like any other.
    bool trusted = KyrAccountsOfGroup(group, accounts) && !accounts.empty();
    for (size_t i = 0; trusted && i < accounts.size(); ++i)
        trusted = TrustsUser(accounts[i]);
    m_groups[group] = trusted;
    return trusted;
}

// Returns false when the rights could not be read, which is not the same as finding nobody. On
// true, an empty outsider means that no finding remains.
bool CKyrFolderTrust::OutsiderOf(int fd, const struct stat& info, SKyrOutsider& outsider)
{
    if (!OutsiderByRights(fd, info, outsider))
        return false;
    // Asked only when there is a finding to drop, which spares the extra system calls for ordinary
    // entries.
    if (outsider && NobodyChanges(fd, info))
        outsider = SKyrOutsider();
    return true;
}

namespace {

// The id of the mount the descriptor lies on (its line in fdinfo); -1 when it cannot be read.
int MountIdOf(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    for (int lines = 0; lines < 64 && std::getline(info, line); ++lines) {
        // The label is 7 characters long and atoi skips the white space after it, so "mnt_id:", a
        // tab and 29 give 29.
        if (line.rfind("mnt_id:", 0) == 0)
            return atoi(line.c_str() + 7);
    }
    return -1;
}

// Whether the file system of the mount is read-only as a whole: "ro" among the options of its
// superblock, which every mount of it shares (the options after " - " and its type and source in its
// line of mountinfo). A mount made read-only alone keeps its file system writable elsewhere.
bool FileSystemReadOnly(int mountId)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    // The space keeps id 2 from matching the line of mount 29.
    const std::string id = std::to_string(mountId) + " ";
    while (std::getline(mounts, line)) {
        if (line.rfind(id, 0) != 0)
            continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            return false;
        // In "29 1 8:2 / / ro - ext4 /dev/sda2 rw" the options read here are the last "rw"; the
        // "ro" before the dash belongs to the mount alone and does not count.
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        std::string source;
        std::string options;
        if (!(rest >> type >> source >> options))
            return false;
        // With commas at both ends a single search finds "ro" at any place in the list, yet does
        // not match "errors=remount-ro".
        options = "," + options + ",";
        return options.find(",ro,") != std::string::npos;
    }
    // A mount that is not listed counts as writable, so the finding stands.
    return false;
}

} // namespace

bool CKyrFolderTrust::NobodyChanges(int fd, const struct stat& info)
{
    struct statvfs system;
    // This flag is also set for a mount that is read-only by itself, so it is just a quick first
    // test before the superblock's options are read.
    if (fstatvfs(fd, &system) == 0 && (system.f_flag & ST_RDONLY) != 0) {
        const int mount = MountIdOf(fd);
        if (mount >= 0) {
            // The mount table is read once for each mount id, as a tree may have many entries on
            // the same mount.
            auto known = m_readOnly.find(mount);
            if (known == m_readOnly.end())
                known = m_readOnly.emplace(mount, FileSystemReadOnly(mount)).first;
            if (known->second)
                return true;
        }
    }
    // Immutable: nobody writes it, renames or removes it, or adds a name in it (a folder); only one
    // who may change the system's own flags can take that away. Asked of an open file or folder (an
    // O_PATH descriptor is opened through its name in /proc, which names that very entry; a pipe or
    // a device is never opened).
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return false;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        if (errno != EBADF)
            return false;
        const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0);
        SKyrScopedFd open(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags));
        struct stat same;
        if (open.m_fd < 0 || fstat(open.m_fd, &same) != 0 || same.st_ino != info.st_ino || same.st_dev != info.st_dev ||
            ioctl(open.m_fd, FS_IOC_GETFLAGS, &flags) != 0)
            return false;
    }
    return (flags & FS_IMMUTABLE_FL) != 0;
}

// Reports the first reason found, in the order owner, everyone, users, groups. An entry may have
// more than one, so another can appear once the first is remedied.
bool CKyrFolderTrust::OutsiderByRights(int fd, const struct stat& info, SKyrOutsider& outsider)
{
    outsider = SKyrOutsider();
    // The owner counts even without a write bit, since he can give himself one with chmod.
    if (!TrustsUser(info.st_uid)) {
        outsider.m_kind = SKyrOutsider::OWNER;
        outsider.m_id = info.st_uid;
        return true;
    }
    SKyrWriters writers;
    if (!KyrWritersOf(fd, writers))
        return false;
    if (writers.m_others) {
        outsider.m_kind = SKyrOutsider::EVERYONE;
        return true;
    }
    for (uid_t user : writers.m_users) {
        if (!TrustsUser(user)) {
            outsider.m_kind = SKyrOutsider::USER;
            outsider.m_id = user;
            return true;
        }
    }
    for (gid_t group : writers.m_groups) {
        if (!TrustsGroup(group)) {
            outsider.m_kind = SKyrOutsider::GROUP;
            outsider.m_id = group;
            return true;
        }
    }
    return true;
}

void SKyrFoundEntries::Add(const std::string& path, const SKyrOutsider& outsider)
{
    // The size is read before the path is added, so an outsider is kept only while fewer than
    // kNamed paths are named. Reversing the two steps would lose the last one.
    if (m_paths.m_first.size() < SKyrPathCount::kNamed)
        m_outsiders.push_back(outsider);
    m_paths.Add(path);
}

namespace {

// Notes every entry an outsider may change.
class CFinder : public IKyrTreeVisitor
{
public:
    CFinder(CKyrFolderTrust& trust, SKyrFoundEntries& found) : m_trust(trust), m_found(found) {}

    int Entry(int, const char*, int fd, const struct stat& info, const std::string& path, int) override
    {
        SKyrOutsider outsider;
        if (!m_trust.OutsiderOf(fd, info, outsider))
            return Failed();
        if (outsider)
            m_found.Add(path, outsider);
        return KYR_WALK_ON;
    }
    int Other(int folder, const char* name, const struct stat& info, const std::string& path) override
    {
        // Nobody writes through a link; an outsider's own one stays his.
        if (S_ISLNK(info.st_mode)) {
            if (!m_trust.TrustsUser(info.st_uid))
                m_found.Add(path, SKyrOutsider{SKyrOutsider::OWNER, info.st_uid});
            return KYR_WALK_ON;
        }
        // A pipe, a socket or a device: whoever may write its node feeds what reads it. Judged through
        // a descriptor of the node itself (never opened); one that changed meanwhile is looked at as
        // it is now.
        SKyrScopedFd node(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat now;
        // An entry deleted between the listing and this look is passed over; any other failure
        // ends the walk.
        if (node.m_fd < 0 || fstat(node.m_fd, &now) != 0)
            return errno == ENOENT ? KYR_WALK_ON : Failed();
        SKyrOutsider outsider;
        if (!m_trust.OutsiderOf(node.m_fd, now, outsider))
            return Failed();
        if (outsider)
            m_found.Add(path, outsider);
        return KYR_WALK_ON;
    }
    int Deep(int, const char*, int, const struct stat&, const std::string& path) override
    {
        // A folder too deep to be looked into is recorded as a finding, so an unexamined part does
        // not pass unnoticed. The id 0 has no meaning for this kind.
        m_found.Add(path, SKyrOutsider{SKyrOutsider::DEEP, 0});
        return KYR_WALK_ON;
    }

    // Keeps the error of the visitor's own failure, because closing descriptors on the way out
    // could change errno before KyrFindOutsiders reads it.
    int m_err = 0;

private:
    // Call it directly after the failed step, while errno still belongs to it. An errno of 0
    // becomes EIO, so that a failure does not end with "no error".
    int Failed()
    {
        m_err = errno != 0 ? errno : EIO;
        return 1;
    }

    CKyrFolderTrust& m_trust;
    SKyrFoundEntries& m_found;
};

} // namespace

// True means that the whole walk was done, whether or not anything was found. On false, found may
// hold the entries seen up to the failure.
bool KyrFindOutsiders(const std::string& folder, CKyrFolderTrust& trust, SKyrFoundEntries& found)
{
    found = SKyrFoundEntries();
    SKyrScopedFd root;
    root.m_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (root.m_fd < 0 || fstat(root.m_fd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    std::string path = folder;
    // "/srv/game//" becomes "/srv/game", while "/" keeps its only slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    CFinder finder(trust, found);
    // The starting folder is judged here by a direct call, before the walk goes through its
    // contents.
    if (finder.Entry(-1, "", root.m_fd, info, path, -1) != KYR_WALK_ON) {
        KyrSetLastErrorFromErrno(finder.m_err);
        return false;
    }
    const int result = KyrWalkTree(root.m_fd, path, finder);
    if (result == KYR_WALK_ON)
        return true;
    // A failure of the walk itself leaves its cause in errno; a stop requested by the finder has
    // it in m_err.
    KyrSetLastErrorFromErrno(result == KYR_WALK_FAILED ? errno : finder.m_err);
    return false;
}

// Checks the root and then each step: "bin\data" looks at the root, "bin" and "bin/data". The
// first finding ends the search with entry naming that step; an empty entry together with an
// outsider means the root itself.
bool KyrFindOutsiderOnWay(int root, const std::string& relative, CKyrFolderTrust& trust, std::string& entry,
                          SKyrOutsider& outsider)
{
    entry.clear();
    outsider = SKyrOutsider();
    std::string way = relative;
    for (char& c : way) {
        if (c == '\\')
            c = '/';
    }
    SKyrScopedFd at;
    // Works on a duplicate, because the loop replaces and closes the folder it holds while the
    // caller's descriptor has to stay open.
    at.m_fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    struct stat top;
    if (at.m_fd < 0 || fstat(at.m_fd, &top) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    // The folder itself first: who may change it may change every name in it.
    if (!trust.OutsiderOf(at.m_fd, top, outsider))
        return false;
    if (outsider)
        return true;
    size_t begin = 0;
    while (begin < way.size()) {
        size_t end = way.find('/', begin);
        if (end == std::string::npos)
            end = way.size();
        const std::string name = way.substr(begin, end - begin);
        // Steps over the slash. After the last name begin is one past the length, which ends the
        // loop.
        begin = end + 1;
        if (name.empty() || name == ".")
            continue;
        entry += (entry.empty() ? "" : "/") + name;
        // A step upwards could leave the root, so it is refused with the same error as a symbolic
        // link.
        if (name == "..") {
            KyrSetLastErrorFromErrno(ELOOP);
            return false;
        }
        SKyrScopedFd next;
        // Each name is opened relative to the folder just judged, so renaming an earlier part of
        // the path cannot lead the search elsewhere. O_NOFOLLOW with O_PATH opens a link itself,
        // which lets the test below refuse it.
        next.m_fd = openat(at.m_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat info;
        if (next.m_fd < 0 || fstat(next.m_fd, &info) != 0) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            KyrSetLastErrorFromErrno(ELOOP);
            return false;
        }
        if (!trust.OutsiderOf(next.m_fd, info, outsider))
            return false;
        if (outsider)
            return true;
        // More of the path follows, so this step has to be a folder: "a/b" fails here with ENOTDIR
        // if "a" is a file.
        if (begin < way.size() && !S_ISDIR(info.st_mode)) {
            KyrSetLastErrorFromErrno(ENOTDIR);
            return false;
        }
        // The folder just judged becomes the current one, and next closes the previous one at the
        // end of this round.
        std::swap(at.m_fd, next.m_fd);
    }
    return true;
}

// Takes the sharing from the root folder itself and hands it back to the caller, so the root's own
// rights decide who counts as an outsider further down.
bool KyrFindOutsiderBelow(const std::string& root, const std::string& relative, bool trustThisUser,
                          SKyrFolderSharing& sharing, std::string& entry, SKyrOutsider& outsider)
{
    entry.clear();
    outsider = SKyrOutsider();
    SKyrScopedFd folder;
    folder.m_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder.m_fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    if (!KyrSharingOf(folder.m_fd, sharing))
        return false;
    // Made anew for each call, so no remembered answer outlives it.
    CKyrFolderTrust trust(sharing, trustThisUser);
    return KyrFindOutsiderOnWay(folder.m_fd, relative, trust, entry, outsider);
}
