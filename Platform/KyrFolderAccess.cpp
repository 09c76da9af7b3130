#include "Platform/KyrFolderAccess.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/CKyrNameCount.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/KyrSecurity.h"

namespace {

// Frees an ACL when the scope ends.
struct SAcl
{
    acl_t m_acl = nullptr;
    ~SAcl()
    {
        if (m_acl != nullptr)
            acl_free(m_acl);
    }
};

// Closes a descriptor when the scope ends.
struct SFd
{
    int m_fd = -1;
    ~SFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
};

// Sets the entry of the named user or group (tag ACL_USER or ACL_GROUP) of the list to the
// permissions (rwx as 4 2 1), adding it when missing, and recalculates the mask; changed tells
// whether the list differs from what it was. False with errno set.
bool MergeEntry(acl_t& acl, acl_tag_t tag, id_t id, unsigned permissionBits, bool& changed)
{
    SAcl original;
    original.m_acl = acl_dup(acl);
    if (original.m_acl == nullptr)
        return false;
    acl_entry_t entry = nullptr;
    bool found = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t entryTag;
        if (acl_get_tag_type(entry, &entryTag) != 0)
            return false;
        if (entryTag != tag)
            continue;
        auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
        found = qualifier != nullptr && *qualifier == id;
        acl_free(qualifier);
        if (found)
            break;
    }
    if (!found && (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
                   acl_set_qualifier(entry, &id) != 0))
        return false;
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0 ||
        ((permissionBits & 4) != 0 && acl_add_perm(permissions, ACL_READ) != 0) ||
        ((permissionBits & 2) != 0 && acl_add_perm(permissions, ACL_WRITE) != 0) ||
        ((permissionBits & 1) != 0 && acl_add_perm(permissions, ACL_EXECUTE) != 0) ||
        acl_set_permset(entry, permissions) != 0)
        return false;
    if (acl_calc_mask(&acl) != 0 || acl_valid(acl) != 0)
        return false;
    changed = acl_cmp(original.m_acl, acl) != 0;
    return true;
}

// Read and write, and execute when asked.
constexpr unsigned Modify(bool execute) { return execute ? 7u : 6u; }

// Whom a grant gives its entries: the group, and the granted folder's owner unless that is root.
struct SGrantees
{
    gid_t m_group = 0;
    uid_t m_owner = 0;
    // Who may change the granted folder once it is granted: its owner, the group, and those its own
    // lists let write (named users and groups, its owning group); never everyone.
    SKyrFolderSharing m_sharing;

    // Merges the grantees' entries into the list; changed tells whether it differs.
    bool MergeInto(acl_t& acl, unsigned permissionBits, bool& changed) const
    {
        bool groupChanged = false;
        bool ownerChanged = false;
        if (!MergeEntry(acl, ACL_GROUP, m_group, permissionBits, groupChanged))
            return false;
        if (m_owner != 0 && !MergeEntry(acl, ACL_USER, m_owner, permissionBits, ownerChanged))
            return false;
        changed = groupChanged || ownerChanged;
        return true;
    }
};

// An owning group a list's entry cannot be told for (the default list of a folder without the
// set-group-id bit: what is made there takes its maker's group).
constexpr gid_t kUnknownGroup = static_cast<gid_t>(-1);

// Takes write from every entry of the list that the sharing does not hold: others, named users and
// groups outside it, and the owning group (owningGroup, or kUnknownGroup) unless it is one of the
// sharing's; the mask is recalculated when anything changed. changed tells whether it did.
bool KeepWritersIn(acl_t& acl, const SKyrFolderSharing& sharing, gid_t owningGroup, bool& changed)
{
    changed = false;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0)
            return false;
        if (acl_get_perm(permissions, ACL_WRITE) != 1)
            continue;
        bool outside = false;
        if (tag == ACL_OTHER) {
            outside = true;
        } else if (tag == ACL_GROUP_OBJ) {
            outside = owningGroup == kUnknownGroup || !sharing.HasGroup(owningGroup);
        } else if (tag == ACL_USER || tag == ACL_GROUP) {
            auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
            if (qualifier == nullptr)
                return false;
            const id_t id = *qualifier;
            acl_free(qualifier);
            outside = tag == ACL_USER ? id != 0 && !sharing.HasUser(static_cast<uid_t>(id))
                                      : !sharing.HasGroup(static_cast<gid_t>(id));
        }
        if (!outside)
            continue;
        if (acl_delete_perm(permissions, ACL_WRITE) != 0 || acl_set_permset(entry, permissions) != 0)
            return false;
        changed = true;
    }
    return !changed || (acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0);
}

// Takes every right from the owning group and from others, and execute from the named users and
// groups, and recalculates the mask: what is left is the owner's and the named entries' read and
// write.
bool KeepOwnerAndNamedEntries(acl_t& acl)
{
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0)
            return false;
        if (tag == ACL_GROUP_OBJ || tag == ACL_OTHER) {
            if (acl_clear_perms(permissions) != 0 || acl_set_permset(entry, permissions) != 0)
                return false;
        } else if (tag == ACL_GROUP || tag == ACL_USER) {
            if (acl_delete_perm(permissions, ACL_EXECUTE) != 0 || acl_set_permset(entry, permissions) != 0)
                return false;
        }
    }
    return acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0;
}

// How the walk treats the files of a folder (and of the folders in it).
enum EFilePolicy : int {
    POLICY_GRANT = 0,          // the group's entry is merged in
    POLICY_OWNER_ONLY = 1,     // the owner's rights alone, no entry besides
    POLICY_OWNER_AND_GROUP = 2, // the owner's rights and the group's read and write
};

// Gives the open regular file the list its policy asks for; a list that is already so is not
// written again. A step that fails gives its code.
int RestrictOpenFile(int fd, const struct stat& info, const SGrantees& grantees, int policy)
{
    SAcl current;
    current.m_acl = acl_get_fd(fd);
    if (current.m_acl == nullptr)
        return KYR_GRANT_READ_FAILED;
    SAcl wanted;
    if (policy == POLICY_OWNER_ONLY) {
        wanted.m_acl = acl_from_mode(info.st_mode & S_IRWXU);
        if (wanted.m_acl == nullptr)
            return KYR_GRANT_MERGE_FAILED;
    } else {
        wanted.m_acl = acl_dup(current.m_acl);
        bool changed = false;
        if (wanted.m_acl == nullptr || !grantees.MergeInto(wanted.m_acl, Modify(false), changed) ||
            !KeepOwnerAndNamedEntries(wanted.m_acl))
            return KYR_GRANT_MERGE_FAILED;
    }
    if (acl_cmp(current.m_acl, wanted.m_acl) == 0)
        return KYR_GRANT_OK;
    return acl_set_fd(fd, wanted.m_acl) == 0 ? KYR_GRANT_OK : KYR_GRANT_WRITE_FAILED;
}

// The name in /proc of the open file or folder, which names that very entry.
std::string ProcNameOf(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The access list of an open file or folder; an O_PATH descriptor's through its name in /proc.
// Null with errno set.
acl_t AccessAclOf(int fd)
{
    acl_t acl = acl_get_fd(fd);
    if (acl == nullptr && errno == EBADF)
        acl = acl_get_file(ProcNameOf(fd).c_str(), ACL_TYPE_ACCESS);
    return acl;
}

// The default list (what new entries inherit) of the folder open at fd; null when it cannot be read.
acl_t DefaultAclOf(int fd)
{
    return acl_get_file(ProcNameOf(fd).c_str(), ACL_TYPE_DEFAULT);
}

// Writes the merged access list of the open file or folder, and a folder's default list (built
// from its access list when it has none); a list that already holds the grantees' entries is not
// written again. The lists are read and written through the descriptor (the default list through
// the descriptor's name in /proc, which names that very folder), so nothing put in the entry's
// place since it was opened is touched. A step that fails gives its code.
int GrantOpen(int fd, const struct stat& info, const SGrantees& grantees)
{
    const bool folder = S_ISDIR(info.st_mode);
    const bool execute = folder || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    SAcl access;
    access.m_acl = acl_get_fd(fd);
    if (access.m_acl == nullptr)
        return KYR_GRANT_READ_FAILED;
    bool changed = false;
    bool closed = false;
    if (!grantees.MergeInto(access.m_acl, Modify(execute), changed) ||
        !KeepWritersIn(access.m_acl, grantees.m_sharing, info.st_gid, closed))
        return KYR_GRANT_MERGE_FAILED;
    if ((changed || closed) && acl_set_fd(fd, access.m_acl) != 0)
        return KYR_GRANT_WRITE_FAILED;
    if (!folder)
        return KYR_GRANT_OK;
    SAcl inherited;
    inherited.m_acl = DefaultAclOf(fd);
    if (inherited.m_acl == nullptr)
        return KYR_GRANT_READ_FAILED;
    const bool fresh = acl_entries(inherited.m_acl) == 0;
    if (fresh) {
        acl_free(inherited.m_acl);
        inherited.m_acl = acl_dup(access.m_acl);
        if (inherited.m_acl == nullptr)
            return KYR_GRANT_MERGE_FAILED;
    }
    // What is made there takes the folder's group only where the folder passes it on.
    const gid_t madeGroup = (info.st_mode & S_ISGID) != 0 ? info.st_gid : kUnknownGroup;
    if (!grantees.MergeInto(inherited.m_acl, Modify(true), changed) ||
        !KeepWritersIn(inherited.m_acl, grantees.m_sharing, madeGroup, closed))
        return KYR_GRANT_MERGE_FAILED;
    if (!fresh && !changed && !closed)
        return KYR_GRANT_OK;
    return acl_set_file(ProcNameOf(fd).c_str(), ACL_TYPE_DEFAULT, inherited.m_acl) == 0 ? KYR_GRANT_OK
                                                                                        : KYR_GRANT_WRITE_FAILED;
}

// Opens the entry of the folder without following it: a folder for listing, a regular file for its
// lists (without waiting, should a pipe have taken its place). The kind the listing gave (or, where
// it gives none, an lstat) decides; the kind of what the descriptor holds must match it. -1 for an
// entry of another kind (a link, a pipe, a device), for one that is gone, and for one whose kind
// changed since the listing saw it: it is noted in skipped. Another failure gives -2 with errno set.
int OpenEntry(int folder, const struct dirent& item, const std::string& path, SKyrGrantSkipped* skipped,
              struct stat& info)
{
    unsigned char kind = item.d_type;
    if (kind == DT_UNKNOWN) {
        struct stat listed;
        if (fstatat(folder, item.d_name, &listed, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? -1 : -2;
        kind = S_ISDIR(listed.st_mode) ? DT_DIR : S_ISREG(listed.st_mode) ? DT_REG : DT_LNK;
    }
    if (kind != DT_DIR && kind != DT_REG)
        return -1; // links and special files are left alone
    const int flags = kind == DT_DIR ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
    const int fd = openat(folder, item.d_name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || fstat(fd, &info) != 0 || (kind == DT_DIR ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) {
        // ENOENT: gone meanwhile; ELOOP or ENOTDIR: a link or a file took its place; any other
        // difference of kind shows in the descriptor.
        const int err = errno;
        if (fd >= 0)
            close(fd);
        else if (err != ENOENT && err != ELOOP && err != ENOTDIR)
            return -2;
        if (skipped != nullptr)
            skipped->m_changed.push_back(path);
        return -1;
    }
    return fd;
}

// Folders nested deeper than this are left alone (noted in skipped): one descriptor is open per
// level, and a tree built to exhaust them must not take the process's descriptors.
constexpr int kMaxDepth = 128;

// The policy for the files below a folder directly below the granted one.
int PolicyOf(const char* name, const SKyrGrantExceptions& exceptions)
{
    for (const std::string& own : exceptions.m_ownerOnly) {
        if (own == name)
            return POLICY_OWNER_ONLY;
    }
    for (const std::string& shared : exceptions.m_ownerAndGroup) {
        if (shared == name)
            return POLICY_OWNER_AND_GROUP;
    }
    return POLICY_GRANT;
}

// Grants the open folder and everything below it, depth first with one descriptor per level; the
// files follow the policy (at depth 0, each sub-folder's from the exceptions).
int GrantTree(int folder, const struct stat& info, const std::string& path, const SGrantees& grantees, int depth,
              SKyrGrantSkipped* skipped, const SKyrGrantExceptions& exceptions, int policy, CKyrNameCount& names)
{
    int result = GrantOpen(folder, info, grantees);
    if (result != KYR_GRANT_OK)
        return result;
    const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0)
            close(listing);
        return KYR_GRANT_READ_FAILED;
    }
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(dir);
        if (item == nullptr) {
            if (errno != 0)
                result = KYR_GRANT_READ_FAILED;
            break;
        }
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        const std::string childPath = path + "/" + item->d_name;
        struct stat childInfo;
        SFd child;
        child.m_fd = OpenEntry(folder, *item, childPath, skipped, childInfo);
        if (child.m_fd == -1)
            continue;
        if (child.m_fd < -1) {
            result = KYR_GRANT_READ_FAILED;
            break;
        }
        if (S_ISDIR(childInfo.st_mode) && depth >= kMaxDepth) {
            if (skipped != nullptr)
                skipped->m_changed.push_back(childPath);
            continue;
        }
        if (!S_ISDIR(childInfo.st_mode)) {
            const unsigned count = names.NamesOf(folder, item->d_name, childInfo);
            if (count != 1) {
                if (skipped != nullptr)
                    (count == 0 ? skipped->m_changed : skipped->m_linked).push_back(childPath);
                continue;
            }
        }
        if (S_ISDIR(childInfo.st_mode)) {
            const int childPolicy = depth == 0 ? PolicyOf(item->d_name, exceptions) : policy;
            result = GrantTree(child.m_fd, childInfo, childPath, grantees, depth + 1, skipped, exceptions, childPolicy,
                               names);
        } else {
            result = policy == POLICY_GRANT ? GrantOpen(child.m_fd, childInfo, grantees)
                                            : RestrictOpenFile(child.m_fd, childInfo, grantees, policy);
        }
        if (result != KYR_GRANT_OK)
            break;
    }
    const int err = errno;
    closedir(dir);
    errno = err;
    return result;
}

} // namespace

int KyrGrantGroupModifyTree(const std::string& folder, const std::string& groupName, SKyrGrantSkipped* skipped,
                            const SKyrGrantExceptions& exceptions)
{
    SFd root;
    root.m_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (root.m_fd < 0 || fstat(root.m_fd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return KYR_GRANT_READ_FAILED;
    }
    SGrantees grantees;
    if (!KyrGroupId(groupName, grantees.m_group))
        return KYR_GRANT_GROUP_FAILED;
    grantees.m_owner = info.st_uid;
    // Unknown, the sharing is the grant's alone.
    if (!KyrSharingOf(root.m_fd, grantees.m_sharing)) {
        grantees.m_sharing = SKyrFolderSharing();
        grantees.m_sharing.m_owner = info.st_uid;
    }
    grantees.m_sharing.m_others = false;
    if (!grantees.m_sharing.HasGroup(grantees.m_group))
        grantees.m_sharing.m_groups.push_back(grantees.m_group);
    // The paths named in skipped, without a separator doubled after the folder.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    CKyrNameCount names;
    const int result = GrantTree(root.m_fd, info, path, grantees, 0, skipped, exceptions, POLICY_GRANT, names);
    if (result != KYR_GRANT_OK)
        KyrSetLastErrorFromErrno(errno);
    return result;
}

namespace {

// Leaves in the list only the named entries of those the sharing names (its owner and named users,
// its groups), and recalculates the mask. False with errno set.
bool KeepOnlyEntriesOf(acl_t& acl, const SKyrFolderSharing& sharing)
{
    SAcl kept;
    kept.m_acl = acl_init(acl_entries(acl));
    if (kept.m_acl == nullptr)
        return false;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0)
            return false;
        if (tag == ACL_USER || tag == ACL_GROUP) {
            auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
            if (qualifier == nullptr)
                return false;
            const id_t id = *qualifier;
            acl_free(qualifier);
            if (tag == ACL_USER ? !sharing.HasUser(static_cast<uid_t>(id)) : !sharing.HasGroup(static_cast<gid_t>(id)))
                continue;
        }
        acl_entry_t copy = nullptr;
        if (acl_create_entry(&kept.m_acl, &copy) != 0 || acl_copy_entry(copy, entry) != 0)
            return false;
    }
    if (acl_calc_mask(&kept.m_acl) != 0)
        return false;
    std::swap(acl, kept.m_acl);
    return true;
}

} // namespace

bool KyrOpenToGrant(int fd, const SKyrFolderSharing* sharing)
{
    SAcl acl;
    acl.m_acl = acl_get_fd(fd);
    if (acl.m_acl == nullptr) {
        // A file system without access lists inherits nothing: the file stays the owner's.
        if (errno == ENOTSUP)
            return true;
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    bool named = false;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        named = named || (acl_get_tag_type(entry, &tag) == 0 && (tag == ACL_GROUP || tag == ACL_USER));
    }
    if (!named)
        return true;
    if (sharing != nullptr && !KeepOnlyEntriesOf(acl.m_acl, *sharing)) {
        KyrSetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
        return false;
    }
    if (!KeepOwnerAndNamedEntries(acl.m_acl) || acl_set_fd(fd, acl.m_acl) != 0) {
        KyrSetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
        return false;
    }
    return true;
}

bool KyrSetAccess(int fd, mode_t mode, const std::vector<uid_t>& users, const std::vector<gid_t>& groups,
                  unsigned named)
{
    mode &= 0777;
    SAcl acl;
    acl.m_acl = acl_from_mode(mode);
    bool built = acl.m_acl != nullptr;
    bool changed = false;
    for (size_t i = 0; built && i < users.size(); ++i)
        built = MergeEntry(acl.m_acl, ACL_USER, users[i], named, changed);
    for (size_t i = 0; built && i < groups.size(); ++i)
        built = MergeEntry(acl.m_acl, ACL_GROUP, groups[i], named, changed);
    if (built && acl_set_fd(fd, acl.m_acl) == 0)
        return true;
    // Without access lists the mode is all there is.
    if (errno == ENOTSUP && fchmod(fd, mode) == 0)
        return true;
    KyrSetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
    return false;
}

namespace {

template <typename T>
bool Holds(const std::vector<T>& ids, T id)
{
    for (T held : ids) {
        if (held == id)
            return true;
    }
    return false;
}

template <typename T>
void AddOnce(std::vector<T>& ids, T id)
{
    if (!Holds(ids, id))
        ids.push_back(id);
}

// Whether the entry of the list lets its holder write (before the mask).
bool Writes(acl_entry_t entry)
{
    acl_permset_t permissions;
    return acl_get_permset(entry, &permissions) == 0 && acl_get_perm(permissions, ACL_WRITE) == 1;
}

// The qualifier of a named entry (ACL_USER, ACL_GROUP); false when it cannot be read.
bool QualifierOf(acl_entry_t entry, id_t& id)
{
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr)
        return false;
    id = *static_cast<id_t*>(qualifier);
    acl_free(qualifier);
    return true;
}

} // namespace

bool SKyrWriters::HasUser(uid_t user) const { return Holds(m_users, user); }

bool SKyrWriters::HasGroup(gid_t group) const { return Holds(m_groups, group); }

bool KyrWritersOf(int fd, SKyrWriters& writers)
{
    writers = SKyrWriters();
    struct stat info;
    if (fstat(fd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    SAcl acl;
    acl.m_acl = AccessAclOf(fd);
    if (acl.m_acl == nullptr) {
        if (errno != ENOTSUP) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        writers.m_others = (info.st_mode & S_IWOTH) != 0;
        if ((info.st_mode & S_IWGRP) != 0)
            writers.m_groups.push_back(info.st_gid);
        return true;
    }
    // The mask bounds every entry of the group class (named users, the owning group, named groups).
    acl_entry_t entry = nullptr;
    bool maskWrites = true;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK)
            maskWrites = Writes(entry);
    }
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) != 0 || !Writes(entry))
            continue;
        if (tag == ACL_OTHER) {
            writers.m_others = true;
            continue;
        }
        if (!maskWrites)
            continue;
        id_t id = 0;
        if (tag == ACL_GROUP_OBJ)
            writers.m_groups.push_back(info.st_gid);
        else if (tag == ACL_USER && QualifierOf(entry, id))
            writers.m_users.push_back(id);
        else if (tag == ACL_GROUP && QualifierOf(entry, id))
            writers.m_groups.push_back(id);
    }
    return true;
}

bool SKyrFolderSharing::HasUser(uid_t user) const { return user == m_owner || Holds(m_users, user); }

bool SKyrFolderSharing::HasGroup(gid_t group) const { return Holds(m_groups, group); }

bool SKyrFolderSharing::IncludesThisUser() const
{
    const uid_t user = geteuid();
    if (user == 0 || HasUser(user))
        return true;
    for (gid_t group : m_groups) {
        if (KyrUserIsInGroup(group))
            return true;
    }
    return false;
}

std::vector<uid_t> SKyrFolderSharing::UsersBut(uid_t user) const
{
    std::vector<uid_t> users;
    for (uid_t named : m_users) {
        if (named != user)
            users.push_back(named);
    }
    if (m_owner != user && m_owner != 0)
        users.push_back(m_owner);
    return users;
}

bool KyrSharingOf(int folderFd, SKyrFolderSharing& sharing)
{
    sharing = SKyrFolderSharing();
    struct stat info;
    if (fstat(folderFd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    SKyrWriters writers;
    if (!KyrWritersOf(folderFd, writers))
        return false;
    sharing.m_owner = info.st_uid;
    sharing.m_group = info.st_gid;
    sharing.m_others = writers.m_others;
    for (uid_t user : writers.m_users) {
        if (user != 0 && user != info.st_uid)
            AddOnce(sharing.m_users, user);
    }
    for (gid_t group : writers.m_groups)
        AddOnce(sharing.m_groups, group);
    // What a grant gives every new entry: the named users and groups its inherited list lets write.
    SAcl inherited;
    inherited.m_acl = DefaultAclOf(folderFd);
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY;
         inherited.m_acl != nullptr && acl_get_entry(inherited.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        id_t id = 0;
        if (acl_get_tag_type(entry, &tag) != 0 || !Writes(entry) || (tag != ACL_USER && tag != ACL_GROUP) ||
            !QualifierOf(entry, id))
            continue;
        if (tag == ACL_GROUP)
            AddOnce(sharing.m_groups, static_cast<gid_t>(id));
        else if (id != 0 && id != info.st_uid)
            AddOnce(sharing.m_users, static_cast<uid_t>(id));
    }
    return true;
}

bool KyrShareNewEntry(int fd, const SKyrFolderSharing& sharing)
{
    const std::vector<uid_t> users = sharing.UsersBut(geteuid());
    if (users.empty() && sharing.m_groups.empty())
        return true;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        SAcl inherited;
        inherited.m_acl = DefaultAclOf(fd);
        if (inherited.m_acl != nullptr && acl_entries(inherited.m_acl) > 0)
            return true;
    } else {
        // A file's folder passed on an inherited list when it has named entries already.
        SAcl access;
        access.m_acl = acl_get_fd(fd);
        acl_entry_t entry = nullptr;
        for (int which = ACL_FIRST_ENTRY; access.m_acl != nullptr && acl_get_entry(access.m_acl, which, &entry) == 1;
             which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            if (acl_get_tag_type(entry, &tag) == 0 && (tag == ACL_USER || tag == ACL_GROUP))
                return true;
        }
    }
    // The folder's group goes with the entry where this user belongs to it (a group may be given
    // only by its members).
    gid_t group = info.st_gid;
    if (sharing.HasGroup(sharing.m_group) && group != sharing.m_group && KyrUserIsInGroup(sharing.m_group) &&
        fchown(fd, static_cast<uid_t>(-1), sharing.m_group) == 0)
        group = sharing.m_group;
    const unsigned rights = (info.st_mode & S_IRWXU) >> 6;
    mode_t mode = info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    mode &= ~static_cast<mode_t>(S_IWOTH);
    const bool groupShares = sharing.HasGroup(group);
    if (groupShares)
        mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>(rights << 3);
    if (groupShares && S_ISDIR(info.st_mode))
        mode |= S_ISGID;
    // The mode first: a list written after it keeps the set-group-id bit and sets the group class to
    // the list's mask.
    if (fchmod(fd, mode) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    SAcl acl;
    acl.m_acl = acl_from_mode(mode & 0777);
    bool built = acl.m_acl != nullptr;
    bool changed = false;
    for (size_t i = 0; built && i < users.size(); ++i)
        built = MergeEntry(acl.m_acl, ACL_USER, users[i], rights, changed);
    for (size_t i = 0; built && i < sharing.m_groups.size(); ++i) {
        if (sharing.m_groups[i] != group)
            built = MergeEntry(acl.m_acl, ACL_GROUP, sharing.m_groups[i], rights, changed);
    }
    if (built && acl_set_fd(fd, acl.m_acl) == 0)
        return true;
    // Without access lists the mode is all there is.
    if (errno == ENOTSUP)
        return true;
    KyrSetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
    return false;
}

bool KyrPassesOnTheGroup(int fd, const SKyrFolderSharing& sharing)
{
    struct stat info;
    if (!sharing.HasGroup(sharing.m_group) || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return true;
    if (info.st_gid == sharing.m_group && (info.st_mode & S_ISGID) != 0)
        return true;
    SAcl inherited;
    inherited.m_acl = DefaultAclOf(fd);
    return inherited.m_acl != nullptr && acl_entries(inherited.m_acl) > 0;
}

void KyrSayOnceWhereTheGroupIsNotPassedOn(int fd, const SKyrFolderSharing& sharing, const std::string& path)
{
    static std::atomic<bool> s_said{false};
    if (KyrPassesOnTheGroup(fd, sharing) || s_said.exchange(true))
        return;
    KYR_PLATFORM_LOG(KYR_LOG_WARNING,
                     "A folder made in the install folder cannot carry the install folder's group %u on to what is "
                     "made in it: this user is not in that group, so the folder keeps neither the group nor its "
                     "set-group-id bit; what is made in it gets an entry for the group instead. Folder: %s",
                     static_cast<unsigned>(sharing.m_group), path.c_str());
}

bool KyrLetReadersRun(int fd)
{
    SAcl acl;
    acl.m_acl = AccessAclOf(fd);
    if (acl.m_acl == nullptr) {
        if (errno == ENOTSUP)
            return true;
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    // Without a mask the list is the mode; with one that keeps the group class from running nothing
    // runs anyway.
    acl_entry_t entry = nullptr;
    bool maskRuns = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK && acl_get_permset(entry, &permissions) == 0)
            maskRuns = acl_get_perm(permissions, ACL_EXECUTE) == 1;
    }
    if (!maskRuns)
        return true;
    bool changed = false;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.m_acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) ||
            acl_get_permset(entry, &permissions) != 0 || acl_get_perm(permissions, ACL_READ) != 1 ||
            acl_get_perm(permissions, ACL_EXECUTE) == 1)
            continue;
        if (acl_add_perm(permissions, ACL_EXECUTE) != 0 || acl_set_permset(entry, permissions) != 0) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        changed = true;
    }
    if (!changed)
        return true;
    // An O_PATH descriptor's list is written through its name in /proc, which names that very file.
    if (acl_set_fd(fd, acl.m_acl) != 0 &&
        (errno != EBADF || acl_set_file(ProcNameOf(fd).c_str(), ACL_TYPE_ACCESS, acl.m_acl) != 0)) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool KyrSharingOfPath(const std::string& path, SKyrFolderSharing& sharing)
{
    SFd fd;
    fd.m_fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info;
    if (fd.m_fd < 0 || fstat(fd.m_fd, &info) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    // A link's lists are read through its name in /proc, which would follow it.
    if (S_ISLNK(info.st_mode)) {
        KyrSetLastErrorFromErrno(ELOOP);
        return false;
    }
    return KyrSharingOf(fd.m_fd, sharing);
}
