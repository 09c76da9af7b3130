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
#include <memory>
#include <utility>
#include <vector>

#include "Platform/CKyrFolderTrust.h"
#include "Platform/CKyrNameCount.h"
#include "Platform/KyrAsideName.h"
#include "Platform/KyrFileHolders.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"
#include "Platform/KyrRemakeFile.h"
#include "Platform/KyrScopedFd.h"
#include "Platform/KyrSecurity.h"
#include "Platform/KyrTreeWalk.h"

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

// Takes write from every entry of the list that the folder does not trust (CKyrFolderTrust, the one
// judge of the look and the grant): others, named users and groups outside it, and the owning group
// (owningGroup, or kUnknownGroup) unless it is trusted; the mask is recalculated when anything
// changed. changed tells whether it did; report (may be null) gets each named user and group, and
// each known owning group, that lost its write, with the path where it first did.
bool KeepWritersIn(acl_t& acl, CKyrFolderTrust& trust, gid_t owningGroup, bool& changed,
                   SKyrGrantReport* report = nullptr, const std::string& path = std::string())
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
        id_t id = 0;
        if (tag == ACL_OTHER) {
            outside = true;
        } else if (tag == ACL_GROUP_OBJ) {
            outside = owningGroup == kUnknownGroup || !trust.TrustsGroup(owningGroup);
            if (outside && owningGroup != kUnknownGroup && report != nullptr)
                report->NoteNarrowedGroup(owningGroup, path);
        } else if (tag == ACL_USER || tag == ACL_GROUP) {
            auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
            if (qualifier == nullptr)
                return false;
            id = *qualifier;
            acl_free(qualifier);
            outside = tag == ACL_USER ? id != 0 && !trust.TrustsUser(static_cast<uid_t>(id))
                                      : !trust.TrustsGroup(static_cast<gid_t>(id));
            if (outside && report != nullptr) {
                if (tag == ACL_USER)
                    report->NoteNarrowedUser(static_cast<uid_t>(id), path);
                else
                    report->NoteNarrowedGroup(static_cast<gid_t>(id), path);
            }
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

// The rights (rwx as 4 2 1) of an entry's permissions; all of them when they cannot be read.
unsigned RightsOf(acl_entry_t entry)
{
    acl_permset_t permissions;
    if (acl_get_permset(entry, &permissions) != 0)
        return 7u;
    return (acl_get_perm(permissions, ACL_READ) == 1 ? 4u : 0u) | (acl_get_perm(permissions, ACL_WRITE) == 1 ? 2u : 0u) |
           (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// The rights the list's mask lets the group class keep (all of them without a mask). Walks the list:
// never call it inside a walk of the same list (a list has one place for its walks).
unsigned MaskOf(acl_t acl)
{
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK)
            return RightsOf(entry);
    }
    return 7u;
}

// The rights an entry gives, after the mask (its list's MaskOf) where the mask bounds it.
unsigned EffectiveRights(acl_entry_t entry, unsigned mask)
{
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0)
        return 7u;
    const unsigned rights = RightsOf(entry);
    return tag == ACL_USER || tag == ACL_GROUP || tag == ACL_GROUP_OBJ ? rights & mask : rights;
}

// The entry of the list with the tag (and, for named entries, the qualifier); null when none.
acl_entry_t FindEntry(acl_t acl, acl_tag_t tag, const id_t* id)
{
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t entryTag;
        if (acl_get_tag_type(entry, &entryTag) != 0 || entryTag != tag)
            continue;
        if (id == nullptr)
            return entry;
        auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
        const bool same = qualifier != nullptr && *qualifier == *id;
        acl_free(qualifier);
        if (same)
            return entry;
    }
    return nullptr;
}

// The entry of the list other with the tag and qualifier of entry (null when it has none); false
// when entry cannot be read.
bool CounterpartOf(acl_t other, acl_entry_t entry, acl_tag_t& tag, acl_entry_t& counterpart)
{
    if (acl_get_tag_type(entry, &tag) != 0)
        return false;
    const bool named = tag == ACL_USER || tag == ACL_GROUP;
    id_t id = 0;
    if (named) {
        auto* qualifier = static_cast<id_t*>(acl_get_qualifier(entry));
        if (qualifier == nullptr)
            return false;
        id = *qualifier;
        acl_free(qualifier);
    }
    counterpart = FindEntry(other, tag, named ? &id : nullptr);
    return true;
}

// Whether the list wanted gives any of its entries a right the list current does not (a merge
// that opens the file further); true when it cannot be told.
bool GivesMore(acl_t current, acl_t wanted)
{
    const unsigned currentMask = MaskOf(current);
    const unsigned wantedMask = MaskOf(wanted);
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(wanted, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_entry_t before = nullptr;
        if (!CounterpartOf(current, entry, tag, before))
            return true;
        if (tag == ACL_MASK)
            continue;
        const unsigned had = before != nullptr ? EffectiveRights(before, currentMask) : 0u;
        if ((EffectiveRights(entry, wantedMask) & ~had) != 0)
            return true;
    }
    return false;
}

// Whether the list wanted takes write from an entry of current that has it (after the mask): where
// it takes none, nobody outside could write the file (or he would lose it). True when it cannot be
// told.
bool TakesWrite(acl_t current, acl_t wanted)
{
    const unsigned currentMask = MaskOf(current);
    const unsigned wantedMask = MaskOf(wanted);
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(current, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_entry_t after = nullptr;
        if (!CounterpartOf(wanted, entry, tag, after))
            return true;
        if (tag == ACL_MASK || tag == ACL_USER_OBJ || (EffectiveRights(entry, currentMask) & 2u) == 0)
            continue;
        if (after == nullptr || (EffectiveRights(after, wantedMask) & 2u) == 0)
            return true;
    }
    return false;
}

// The mode without the write of others and, where the folder does not trust the owning group, of
// the group: what closes an entry on a file system without access lists.
mode_t ClosedMode(const struct stat& info, CKyrFolderTrust& trust)
{
    mode_t mode = info.st_mode & 07777;
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if (!trust.TrustsGroup(info.st_gid))
        mode &= ~static_cast<mode_t>(S_IWGRP);
    return mode;
}

// How the walk treats the files of a folder (and of the folders in it).
enum EFilePolicy : int {
    POLICY_GRANT = 0,           // the group's entry is merged in
    POLICY_OWNER_ONLY = 1,      // the owner's rights alone, no entry besides
    POLICY_OWNER_AND_GROUP = 2, // the owner's rights and the group's read and write
};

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

// Words of who holds a file open for writing, for the log.
std::string HolderWords(const SKyrHeldFile& held)
{
    if (held.m_pid == 0)
        return "who holds it cannot be told";
    const std::string name = KyrUserName(held.m_uid);
    const std::string user = "user " + (name.empty() ? std::to_string(held.m_uid) : name);
    return held.m_known ? "held by " + user + "'s process " + std::to_string(held.m_pid)
                        : "perhaps held by " + user + "'s process " + std::to_string(held.m_pid) +
                              ", whose descriptors cannot be read";
}

// Empties the folder at the name below top and removes it, with a few descriptors however deep it
// is: each folder in it is first closed to everyone but root (so that nobody, a descriptor of it
// that he holds included, adds to it meanwhile), then what it holds goes, its folders moved up to the
// top under fresh aside names and emptied in turn. Never leaves the file system of top, never
// follows a link. At most budget entries; false with errno set when it could not finish.
bool RemoveTree(int top, const std::string& first, size_t budget)
{
    struct stat topInfo;
    if (fstat(top, &topInfo) != 0)
        return false;
    std::vector<std::string> folders{first};
    const std::string base = first.substr(0, 64);
    while (!folders.empty()) {
        const std::string name = folders.back();
        folders.pop_back();
        SKyrScopedFd folder(openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (folder.m_fd < 0 || fstat(folder.m_fd, &info) != 0)
            return false;
        if (info.st_dev != topInfo.st_dev) {
            errno = EXDEV;
            return false;
        }
        if (fchown(folder.m_fd, 0, 0) != 0 || fchmod(folder.m_fd, 0700) != 0)
            return false;
        for (bool empty = false; !empty;) {
            empty = true;
            DIR* dir = KyrOpenListing(folder.m_fd);
            if (dir == nullptr)
                return false;
            bool done = true;
            for (struct dirent* item = readdir(dir); item != nullptr && done; item = readdir(dir)) {
                if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
                    continue;
                empty = false;
                struct stat child;
                if (budget-- == 0 || fstatat(folder.m_fd, item->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
                    done = errno == ENOENT;
                    continue;
                }
                if (!S_ISDIR(child.st_mode)) {
                    done = unlinkat(folder.m_fd, item->d_name, 0) == 0 || errno == ENOENT;
                    continue;
                }
                const std::string aside = KyrFreshAsideName(base);
                done = !aside.empty() &&
                       renameat2(folder.m_fd, item->d_name, top, aside.c_str(), RENAME_NOREPLACE) == 0;
                if (done)
                    folders.push_back(aside);
            }
            const int err = errno;
            closedir(dir);
            errno = err;
            if (!done)
                return false;
        }
        if (unlinkat(top, name.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
    return true;
}

// Entries a too deep folder may hold that the grant removes before it gives up (and leaves it open).
constexpr size_t kDeepBudget = 1u << 20;

// Files whose holders are looked for at once: each keeps a descriptor until then (and its copy one).
constexpr size_t kPendingBound = 128;

// The walk of the grant: every entry is taken over, closed and granted as the class comment of
// KyrGrantGroupModifyTree says.
class CGranter : public IKyrTreeVisitor
{
public:
    CGranter(const SGrantees& grantees, const SKyrGrantExceptions& exceptions, SKyrGrantReport& report, int top,
             const std::string& topPath)
        : m_grantees(grantees), m_exceptions(exceptions), m_report(report), m_trust(grantees.m_sharing, false),
          m_top(top), m_topPath(topPath)
    {
    }

    // The granted folder itself (its owner is the sharing's by its making).
    int Top(int fd, const struct stat& info, const std::string& path) { return GrantFolder(fd, info, path); }

    int Entry(int folder, const char* name, int fd, const struct stat& info, const std::string& path,
              int depth) override
    {
        if (depth == 0)
            m_policy = S_ISDIR(info.st_mode) ? PolicyOf(name, m_exceptions) : POLICY_GRANT;
        struct stat st = info;
        // Whether someone outside could write it until now: he may hold it open still. An outsider's
        // own file he could; else the grant tells where it takes such a write.
        bool before = false;
        unsigned names = 0; // counted where it matters: 0 not yet
        if (!m_trust.TrustsUser(st.st_uid)) {
            before = true;
            if (S_ISREG(st.st_mode)) {
                // Another name may lie anywhere: the name in the folder goes, the file stays his.
                names = m_names.NamesOf(folder, name, st);
                if (names != 1)
                    return MoveAside(folder, name, path, st, m_report.m_movedAside);
            }
            if (fchown(fd, m_grantees.m_owner, static_cast<gid_t>(-1)) != 0)
                return Unchangeable(fd, st, path);
            if (fstat(fd, &st) != 0)
                return KYR_GRANT_READ_FAILED;
            m_report.m_madeOwn.Add(path);
        }
        const int result =
            S_ISDIR(st.st_mode) ? GrantFolder(fd, st, path) : GrantFile(folder, name, fd, st, path, names, before);
        if (result == KYR_GRANT_WRITE_FAILED && (errno == EPERM || errno == EACCES))
            return Unchangeable(fd, st, path);
        if (result != KYR_WALK_ON || !before || !S_ISREG(st.st_mode))
            return result;
        // Closed now: nobody outside opens it for writing any more, but one who did may hold it.
        bool held = true;
        if (!KyrWriterHoldsFile(fd, held))
            held = true; // untold: its holders are looked for
        return held ? Pend(folder, name, fd, path, false, names) : KYR_WALK_ON;
    }

    int Other(int folder, const char* name, const struct stat& info, const std::string& path) override
    {
        SKyrScopedFd node(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat now;
        if (node.m_fd < 0 || fstat(node.m_fd, &now) != 0 || now.st_ino != info.st_ino || now.st_dev != info.st_dev ||
            (now.st_mode & S_IFMT) != (info.st_mode & S_IFMT) || S_ISDIR(now.st_mode)) {
            m_report.m_changed.Add(path);
            return KYR_WALK_ON;
        }
        if (S_ISREG(now.st_mode))
            return Leased(folder, name, node.m_fd, now, path);
        if (S_ISLNK(now.st_mode)) {
            // Nobody writes through a link; an outsider's is made the folder owner's.
            if (m_trust.TrustsUser(now.st_uid))
                return KYR_WALK_ON;
            const int flags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;
            if (fchownat(node.m_fd, "", m_grantees.m_owner, static_cast<gid_t>(-1), flags) == 0)
                m_report.m_madeOwn.Add(path);
            else
                m_report.m_leftOpen.Add(path);
            return KYR_WALK_ON;
        }
        SKyrOutsider outsider;
        if (!m_trust.OutsiderOf(node.m_fd, now, outsider))
            return KYR_GRANT_READ_FAILED;
        if (!outsider)
            return KYR_WALK_ON;
        // An outsider's pipe, socket or device feeds what reads its name (or serves what connects to
        // it) whoever owns the node afterwards: it goes. It holds nothing of the folder's.
        if (outsider.m_kind == SKyrOutsider::OWNER)
            return MoveAside(folder, name, path, now, m_report.m_removed);
        // One of the sharing's that others may write loses their write; a pipe they may hold open
        // still is made anew once its holders are known.
        if (!CloseNode(node.m_fd, now, path)) {
            m_report.m_leftOpen.Add(path);
            return KYR_WALK_ON;
        }
        return S_ISFIFO(now.st_mode) ? Pend(folder, name, node.m_fd, path, true, 1) : KYR_WALK_ON;
    }

    // A regular file that another holds under a lease (an open would wait for him): only its owner
    // (or root) may take one, and none while another process holds the file open. An outsider's
    // goes, as he could keep it from being read, and so from being made anew, for good (a file of
    // the build is downloaded again); one of the sharing's loses others' write through its node.
    int Leased(int folder, const char* name, int node, const struct stat& info, const std::string& path)
    {
        if (!m_trust.TrustsUser(info.st_uid))
            return MoveAside(folder, name, path, info, m_report.m_removed);
        if (!CloseNode(node, info, path))
            m_report.m_leftOpen.Add(path);
        return KYR_WALK_ON;
    }

    // A folder too deep to be looked into goes as a whole: moved to the top under an aside name and
    // emptied there (none of the build lies so deep).
    int Deep(int folder, const char* name, int fd, const struct stat& info, const std::string& path) override
    {
        const std::string aside = KyrFreshAsideName(std::string(name).substr(0, 64));
        struct stat now;
        if (aside.empty() || fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
            now.st_dev != info.st_dev || renameat2(folder, name, m_top, aside.c_str(), RENAME_NOREPLACE) != 0) {
            m_report.m_leftOpen.Add(path);
            return KYR_WALK_ON;
        }
        (void)fd;
        if (RemoveTree(m_top, aside, kDeepBudget))
            m_report.m_removed.Add(path);
        else
            m_report.m_leftOpen.Add(m_topPath + "/" + aside);
        return KYR_WALK_ON;
    }

    void Passed(const std::string& path) override { m_report.m_changed.Add(path); }

    // The files met in the folders walked so far whose holders are not yet known: told before the
    // folders close.
    int Left(int, const std::string&) override
    {
        Flush();
        return KYR_WALK_ON;
    }

    // Looks for the holders of the files met and not yet judged, and makes anew each that a process
    // of someone the folder does not trust may hold open for writing (or, a pipe, at all). A file
    // only trusted writers hold keeps its bytes, its inode and all else. Call it before the folders
    // of those files close (at the latest when the walk ends, finished or not).
    void Flush()
    {
        if (m_pending.empty())
            return;
        std::vector<SKyrHeldFile> files(m_pending.size());
        for (size_t i = 0; i < m_pending.size(); ++i) {
            files[i].m_dev = m_pending[i]->m_info.st_dev;
            files[i].m_ino = m_pending[i]->m_info.st_ino;
            files[i].m_anyOpen = m_pending[i]->m_pipe;
        }
        if (!KyrFindUntrustedHolders(files, [this](uid_t user) { return m_trust.TrustsUser(user); })) {
            for (SKyrHeldFile& file : files)
                file = SKyrHeldFile{file.m_dev, file.m_ino, file.m_anyOpen, true, false, 0, 0};
        }
        // The copies first, then each takes its name: their bytes reach the disk about at once.
        std::vector<SKyrFreshCopy> copies(m_pending.size());
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (files[i].m_held)
                Copy(*m_pending[i], copies[i], HolderWords(files[i]));
            else if (!m_pending[i]->m_pipe)
                m_report.m_keptHeld.Add(m_pending[i]->m_path);
        }
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (files[i].m_held && (m_pending[i]->m_pipe || copies[i].m_fd.m_fd >= 0))
                PutInPlace(*m_pending[i], copies[i], HolderWords(files[i]));
        }
        m_pending.clear();
    }

    // The file system keeps no access lists (met at the first entry; the mode bits were closed).
    bool m_noLists = false;

private:
    // A file (or pipe) whose holders are looked for later; its folder's descriptor is the walk's,
    // open until the folder is left.
    struct SPending
    {
        int m_folder = -1;
        std::string m_name;
        std::string m_path;
        SKyrScopedFd m_fd;
        struct stat m_info = {};
        bool m_pipe = false;
        // 1 where it was counted one name already (a member's later link names the folder's own file).
        unsigned m_names = 0;
    };

    int Pend(int folder, const char* name, int fd, const std::string& path, bool pipe, unsigned names)
    {
        auto pending = std::make_unique<SPending>();
        pending->m_folder = folder;
        pending->m_name = name;
        pending->m_path = path;
        pending->m_pipe = pipe;
        pending->m_names = names;
        pending->m_fd.m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (pending->m_fd.m_fd < 0 || fstat(pending->m_fd.m_fd, &pending->m_info) != 0) {
            m_report.m_leftOpen.Add(path);
            return KYR_WALK_ON;
        }
        m_pending.push_back(std::move(pending));
        if (m_pending.size() >= kPendingBound)
            Flush();
        return KYR_WALK_ON;
    }

    // Makes the copy of a pending file to be made anew, closed as the file stands now. A file of more
    // names stays (its other names may be another player's: the copy would be their bytes, granted)
    // and is noted left open, as is one that cannot be copied.
    void Copy(SPending& pending, SKyrFreshCopy& copy, const std::string& holder)
    {
        if (pending.m_pipe)
            return;
        struct stat now;
        std::string why;
        if (fstat(pending.m_fd.m_fd, &now) != 0 ||
            (pending.m_names != 1 && m_names.NamesOf(pending.m_folder, pending.m_name.c_str(), now) != 1))
            why = "it has more than one name";
        else if (KyrCopyBeside(pending.m_folder, pending.m_name.c_str(), pending.m_fd.m_fd, now,
                               ClosedMode(now, m_trust), copy, why))
            return;
        m_report.m_leftOpen.Add(pending.m_path, holder + "; " + why);
    }

    // Puts the copy in the pending file's place (a pipe: a fresh pipe, closed), and checks what then
    // stands at the name once more: nobody outside may write it.
    void PutInPlace(SPending& pending, SKyrFreshCopy& copy, const std::string& holder)
    {
        SKyrScopedFd made;
        std::string why;
        struct stat now;
        bool remade = fstat(pending.m_fd.m_fd, &now) == 0;
        if (remade && pending.m_pipe)
            remade = KyrRemakePipe(pending.m_folder, pending.m_name.c_str(), pending.m_fd.m_fd, now,
                                   ClosedMode(now, m_trust), made, why);
        else if (remade)
            remade = KyrPutInPlace(pending.m_folder, pending.m_name.c_str(), now, copy, made, why);
        struct stat after;
        SKyrOutsider outsider;
        if (!remade || made.m_fd < 0 || fstat(made.m_fd, &after) != 0 ||
            !m_trust.OutsiderOf(made.m_fd, after, outsider) || outsider) {
            m_report.m_leftOpen.Add(pending.m_path, holder + (why.empty() ? std::string() : "; " + why));
            return;
        }
        m_report.m_madeAnew.Add(pending.m_path, holder);
    }

    // An entry the grant may not change: passed over where nobody outside may change it either (an
    // immutable one), else noted left open.
    int Unchangeable(int fd, const struct stat& info, const std::string& path)
    {
        const std::string cause = strerror(errno);
        SKyrOutsider outsider;
        if (m_trust.OutsiderOf(fd, info, outsider) && !outsider)
            m_report.m_unchangeable.Add(path, cause);
        else
            m_report.m_leftOpen.Add(path, cause);
        return KYR_WALK_ON;
    }

    // Takes the write of those the folder does not trust from a pipe's, socket's, device's or leased
    // file's node (an O_PATH descriptor): its list, written through its name in /proc, which names that very
    // node, or its mode where the file system keeps no lists.
    bool CloseNode(int fd, const struct stat& info, const std::string& path)
    {
        SAcl access;
        access.m_acl = AccessAclOf(fd);
        if (access.m_acl == nullptr) {
            if (errno != ENOTSUP)
                return false;
            m_noLists = true;
            return chmod(ProcNameOf(fd).c_str(), ClosedMode(info, m_trust)) == 0;
        }
        bool closed = false;
        if (!KeepWritersIn(access.m_acl, m_trust, info.st_gid, closed, &m_report, path))
            return false;
        return !closed || acl_set_file(ProcNameOf(fd).c_str(), ACL_TYPE_ACCESS, access.m_acl) == 0;
    }

    // Closes the entry by its mode bits where its file system keeps no lists; a step's code. opened
    // (may be null) is set where someone outside could write it until now.
    int CloseMode(int fd, const struct stat& info, bool* opened = nullptr)
    {
        m_noLists = true;
        const mode_t mode = ClosedMode(info, m_trust);
        if (mode == (info.st_mode & 07777))
            return KYR_WALK_ON;
        if (opened != nullptr && !WasOpen(fd, info, *opened))
            return KYR_GRANT_READ_FAILED;
        if (fchmod(fd, mode) != 0)
            return KYR_GRANT_WRITE_FAILED;
        return KYR_WALK_ON;
    }

    // Sets opened where someone outside may write the entry as it stands (before the grant changes
    // it); false with errno set when that cannot be told.
    bool WasOpen(int fd, const struct stat& info, bool& opened)
    {
        SKyrOutsider outsider;
        if (!m_trust.OutsiderOf(fd, info, outsider))
            return false;
        opened = opened || outsider;
        return true;
    }

    // Writes the merged access list of the open folder, and its default list (built from its access
    // list when it has none); a list that already holds what it should is not written again. The
    // default list is written through the descriptor's name in /proc, which names that very folder.
    int GrantFolder(int fd, const struct stat& info, const std::string& path)
    {
        SAcl access;
        access.m_acl = acl_get_fd(fd);
        if (access.m_acl == nullptr)
            return errno == ENOTSUP ? CloseMode(fd, info) : KYR_GRANT_READ_FAILED;
        bool changed = false;
        bool closed = false;
        if (!m_grantees.MergeInto(access.m_acl, Modify(true), changed) ||
            !KeepWritersIn(access.m_acl, m_trust, info.st_gid, closed, &m_report, path))
            return KYR_GRANT_MERGE_FAILED;
        if ((changed || closed) && acl_set_fd(fd, access.m_acl) != 0)
            return KYR_GRANT_WRITE_FAILED;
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
        if (!m_grantees.MergeInto(inherited.m_acl, Modify(true), changed) ||
            !KeepWritersIn(inherited.m_acl, m_trust, madeGroup, closed, &m_report, path))
            return KYR_GRANT_MERGE_FAILED;
        if (!fresh && !changed && !closed)
            return KYR_WALK_ON;
        if (acl_set_file(ProcNameOf(fd).c_str(), ACL_TYPE_DEFAULT, inherited.m_acl) != 0)
            return KYR_GRANT_WRITE_FAILED;
        return KYR_WALK_ON;
    }

    // Gives the open regular file the list its policy asks for. Where that gives anyone more than it
    // had, the file must have this one name; a file of more names only loses the write of those the
    // folder does not trust. A list that is already so is not written again (nobody outside could
    // write it, or it would lose that). opened is set where someone outside could write it until now.
    int GrantFile(int folder, const char* name, int fd, const struct stat& info, const std::string& path,
                  unsigned& names, bool& opened)
    {
        SAcl current;
        current.m_acl = acl_get_fd(fd);
        if (current.m_acl == nullptr)
            return errno == ENOTSUP ? CloseMode(fd, info, &opened) : KYR_GRANT_READ_FAILED;
        SAcl wanted;
        if (!Wanted(current.m_acl, info, path, wanted.m_acl))
            return KYR_GRANT_MERGE_FAILED;
        if (acl_cmp(current.m_acl, wanted.m_acl) == 0)
            return KYR_WALK_ON;
        if (GivesMore(current.m_acl, wanted.m_acl)) {
            if (names == 0)
                names = m_names.NamesOf(folder, name, info);
            if (names != 1) {
                // Its other names may lie anywhere: only what no outsider should have is taken.
                (names == 0 ? m_report.m_changed : m_report.m_linked).Add(path);
                acl_free(wanted.m_acl);
                wanted.m_acl = acl_dup(current.m_acl);
                bool closed = false;
                if (wanted.m_acl == nullptr ||
                    !KeepWritersIn(wanted.m_acl, m_trust, info.st_gid, closed, &m_report, path))
                    return KYR_GRANT_MERGE_FAILED;
                if (!closed)
                    return KYR_WALK_ON;
            }
        }
        if (TakesWrite(current.m_acl, wanted.m_acl) && !WasOpen(fd, info, opened))
            return KYR_GRANT_READ_FAILED;
        if (acl_set_fd(fd, wanted.m_acl) != 0)
            return KYR_GRANT_WRITE_FAILED;
        return KYR_WALK_ON;
    }

    // The list the policy gives a file of the list current: the grantees' entries merged in and the
    // write of those the folder does not trust taken; for crash dumps the owner's rights alone; for
    // logs the owner's and the grantees' read and write. False with errno set.
    bool Wanted(acl_t current, const struct stat& info, const std::string& path, acl_t& wanted)
    {
        if (m_policy == POLICY_OWNER_ONLY) {
            wanted = acl_from_mode(info.st_mode & S_IRWXU);
            return wanted != nullptr;
        }
        wanted = acl_dup(current);
        if (wanted == nullptr)
            return false;
        bool changed = false;
        bool closed = false;
        if (m_policy == POLICY_OWNER_AND_GROUP)
            return m_grantees.MergeInto(wanted, Modify(false), changed) &&
                   KeepWritersIn(wanted, m_trust, info.st_gid, closed, &m_report, path) &&
                   KeepOwnerAndNamedEntries(wanted);
        const bool execute = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        return m_grantees.MergeInto(wanted, Modify(execute), changed) &&
               KeepWritersIn(wanted, m_trust, info.st_gid, closed, &m_report, path);
    }

    // Takes the name in the folder from an outsider's entry (a file of more names, or a node of the
    // wrong kind), as the lock does with what it replaces: moved aside, then removed; a file stays
    // under its other names, unchanged. One that cannot be removed waits aside for the clean-up (an
    // aside name is not moved again). done gets the path where it went.
    int MoveAside(int folder, const char* name, const std::string& path, const struct stat& info, SKyrPathCount& done)
    {
        if (KyrIsAnAsideName(name)) {
            if (unlinkat(folder, name, 0) == 0)
                done.Add(path);
            else
                m_report.m_leftOpen.Add(path);
            return KYR_WALK_ON;
        }
        const std::string aside = KyrFreshAsideName(name);
        struct stat now;
        if (!aside.empty() && fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == info.st_ino &&
            now.st_dev == info.st_dev && renameat2(folder, name, folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (unlinkat(folder, aside.c_str(), 0) == 0)
                done.Add(path);
            else
                m_report.m_leftOpen.Add(path.substr(0, path.size() - strlen(name)) + aside);
            return KYR_WALK_ON;
        }
        m_report.m_leftOpen.Add(path);
        return KYR_WALK_ON;
    }

    const SGrantees& m_grantees;
    const SKyrGrantExceptions& m_exceptions;
    SKyrGrantReport& m_report;
    CKyrFolderTrust m_trust;
    CKyrNameCount m_names;
    // The granted folder, open, and its path.
    int m_top;
    std::string m_topPath;
    // The policy of the files below the folder of the granted one being walked.
    int m_policy = POLICY_GRANT;
    std::vector<std::unique_ptr<SPending>> m_pending;
};

} // namespace

void SKyrPathCount::Add(const std::string& path, const std::string& note)
{
    ++m_count;
    if (m_first.size() < kNamed) {
        m_first.push_back(path);
        m_notes.push_back(note);
    }
}

SKyrPathCount SKyrPathCount::AllButFirst() const
{
    SKyrPathCount rest;
    if (m_count == 0)
        return rest;
    rest.m_count = m_count - 1;
    rest.m_first.assign(m_first.begin() + 1, m_first.end());
    rest.m_notes.assign(m_notes.begin() + 1, m_notes.end());
    return rest;
}

namespace {

// Notes the id in map (of report) unless it is there, while the report names fewer than its bound.
template <typename TId>
void NoteNarrowed(SKyrGrantReport& report, std::map<TId, std::string>& map, TId id, const std::string& path)
{
    if (map.count(id) != 0)
        return;
    if (report.m_narrowedUsers.size() + report.m_narrowedGroups.size() < SKyrGrantReport::kNamedIds)
        map.emplace(id, path);
    else
        report.m_narrowedMore = true;
}

} // namespace

void SKyrGrantReport::NoteNarrowedUser(uid_t user, const std::string& path)
{
    NoteNarrowed(*this, m_narrowedUsers, user, path);
}

void SKyrGrantReport::NoteNarrowedGroup(gid_t group, const std::string& path)
{
    NoteNarrowed(*this, m_narrowedGroups, group, path);
}

std::string SKyrPathCount::Names() const
{
    std::string text;
    for (size_t i = 0; i < m_first.size(); ++i) {
        const bool last = i + 1 == m_first.size() && m_count == m_first.size();
        text += (i == 0 ? "" : last ? " and " : ", ") + KyrLogText(m_first[i], KYR_LOG_PATH_BYTES);
        if (i < m_notes.size() && !m_notes[i].empty())
            text += " (" + KyrLogText(m_notes[i], KYR_LOG_PATH_BYTES) + ")";
    }
    if (m_count > m_first.size())
        text += " and " + std::to_string(m_count - m_first.size()) + " more";
    return text;
}

int KyrGrantGroupModifyTree(const std::string& folder, const std::string& groupName, SKyrGrantReport* report,
                            const SKyrGrantExceptions& exceptions)
{
    SKyrScopedFd root;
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
        grantees.m_sharing.m_group = info.st_gid;
    }
    grantees.m_sharing.m_others = false;
    if (!grantees.m_sharing.HasGroup(grantees.m_group))
        grantees.m_sharing.m_groups.push_back(grantees.m_group);
    // The paths named in the report, without a separator doubled after the folder.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    SKyrGrantReport ignored;
    CGranter granter(grantees, exceptions, report != nullptr ? *report : ignored, root.m_fd, path);
    int result = granter.Top(root.m_fd, info, path);
    if (result == KYR_WALK_ON)
        result = KyrWalkTree(root.m_fd, path, granter);
    const int err = errno;
    granter.Flush(); // what the walk met before it failed, if it did
    errno = err;
    if (result == KYR_WALK_FAILED)
        result = KYR_GRANT_READ_FAILED;
    if (result != KYR_WALK_ON) {
        KyrSetLastErrorFromErrno(errno);
        return result;
    }
    return granter.m_noLists ? KYR_GRANT_NO_LISTS : KYR_GRANT_OK;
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
    // Without access lists the mode is all there is: a group of those named gets their rights through
    // the owning group, where the file has one of them or can be given one.
    if (errno == ENOTSUP) {
        struct stat info;
        bool grouped = false;
        if (!groups.empty() && fstat(fd, &info) == 0) {
            grouped = Holds(groups, info.st_gid);
            for (size_t i = 0; !grouped && i < groups.size(); ++i)
                grouped = fchown(fd, static_cast<uid_t>(-1), groups[i]) == 0;
        }
        if (grouped)
            mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | static_cast<mode_t>((named & 7u) << 3);
        if (fchmod(fd, mode) == 0)
            return true;
    }
    KyrSetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
    return false;
}

namespace {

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
    else
        mode &= ~static_cast<mode_t>(S_IWGRP); // a group outside the sharing writes nothing of it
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
    SKyrScopedFd fd;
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

bool KyrKeepsAccessLists(int fd)
{
    SAcl acl;
    acl.m_acl = AccessAclOf(fd);
    return acl.m_acl != nullptr;
}

bool KyrKeepsAccessLists(const std::string& path)
{
    // Asked of the entry itself, as every list of a grant is: a link at the path is not followed.
    SKyrScopedFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    return fd.m_fd >= 0 && fstat(fd.m_fd, &info) == 0 && !S_ISLNK(info.st_mode) && KyrKeepsAccessLists(fd.m_fd);
}
