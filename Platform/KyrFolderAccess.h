#pragma once
// Gives a group of users modify rights on a folder and everything below it, and makes new files
// and folders created there inherit them: a POSIX ACL entry for the group with rwX (execute on
// folders and on files some class may already execute) in each access list, and in each folder's
// default list. The folder's owner, when it is not root, gets the same entries for itself: what a
// run of root's makes there (root's own files and folders) stays the owner's to update, whether or
// not the owner is in the group. The entries are merged into what is there, and write is taken from
// everyone outside the sharing the grant makes (the folder's owner, the group, and those the
// folder's own lists let write: its owning group, named users and groups; KyrSharingOf) in every
// list of the tree, the inherited ones included: from others, so that a folder everyone could write
// is the sharing's alone afterwards and nothing made there is everyone's to change; from named users
// and groups outside it; and from the owning group of an entry (of what a folder passes its group
// on to) that is not one of it. Read and run stay as they are; the mask is recalculated.
//
// Members of that group may change the tree while it is granted (after the first grant they can).
// So the walk never acts on a path: it opens each entry beneath its folder's descriptor without
// following it, checks the kind of what it holds open, and reads and writes the lists through that
// descriptor. Symbolic links, pipes and devices are left alone; an entry that changed its kind
// between the listing and the open, and folders nested deeper than 128 levels, are skipped and
// named in skipped. A regular file with more than one name is left alone too: a member may give any
// file she may write (another player's, shared with her alone) a name in the tree, and its lists
// are that file's wherever its other names lie; its names are counted so that a member who adds and
// removes a second name meanwhile cannot pass it off as a file of the tree (CKyrNameCount). Stateless;
// any thread may call it.

#include <sys/types.h>

#include <string>
#include <vector>

enum EKyrGrantStep : int {
    KYR_GRANT_OK = 0,
    KYR_GRANT_READ_FAILED = 1,  // the folder's access list cannot be read
    KYR_GRANT_GROUP_FAILED = 2, // no such group
    KYR_GRANT_MERGE_FAILED = 3, // the new list cannot be built
    KYR_GRANT_WRITE_FAILED = 4, // a list cannot be written (the tree may be partly done)
};

// Folders directly below the granted one whose files are not for the group to read: the folders
// themselves (and folders in them) are granted like the rest, so members may still put their own
// files there, but every file in them is given a list of its own at each grant. Owner-only files
// (crash dumps) become 0600 with no further entry; owner-and-group files (logs that the next
// player's launcher uploads) keep the owner's rights, give the group (and the folder's owner) read
// and write and take everything from the owning group and from others.
struct SKyrGrantExceptions
{
    std::vector<std::string> m_ownerOnly;
    std::vector<std::string> m_ownerAndGroup;
};

// What a grant passed over, by path.
struct SKyrGrantSkipped
{
    // Entries that changed while the walk met them, and folders nested too deep.
    std::vector<std::string> m_changed;
    // Regular files with more than one name (hard links).
    std::vector<std::string> m_linked;
};

// KYR_GRANT_OK, or the step that failed with the last error set from errno. skipped (may be null)
// gets what was passed over.
int KyrGrantGroupModifyTree(const std::string& folder, const std::string& group,
                            SKyrGrantSkipped* skipped = nullptr,
                            const SKyrGrantExceptions& exceptions = SKyrGrantExceptions());

struct SKyrFolderSharing;

// For a file this user has just made with mode 0600 in a granted folder: the groups and users that
// the folder's inherited list names (the grant's group, the folder's owner) get read and write as
// their entries allow; the owning group and others keep nothing. With sharing (that of the install
// folder the file lies below) only the entries of those it names keep theirs: an entry that a member
// wrote into the inherited list of a folder of hers, for anyone she likes, goes. A file without such
// entries (a folder never granted, a file system without access lists) stays as it is. False with
// the last error set when the file's list cannot be read or written. Any thread.
bool KyrOpenToGrant(int fd, const SKyrFolderSharing* sharing = nullptr);

// Gives the open file exactly this access, whatever list it had before: its owner, its owning group
// and everyone else the mode's permission bits (set-id and sticky bits go), and each of the users and
// each of the groups the permissions in named (rwx as 4 2 1). On a file system without access lists
// only the mode is set (no named user or group gets a right). False with the last error set. Any
// thread.
bool KyrSetAccess(int fd, mode_t mode, const std::vector<uid_t>& users, const std::vector<gid_t>& groups,
                  unsigned named);

// Who besides its owner may write an open file or folder, as its access list (after the mask) or,
// on a file system without lists, its mode says: everyone (others), named users, and groups (the
// owning group and named groups).
struct SKyrWriters
{
    bool m_others = false;
    std::vector<uid_t> m_users;
    std::vector<gid_t> m_groups;

    bool HasUser(uid_t user) const;
    bool HasGroup(gid_t group) const;
};

// False with the last error set when the list cannot be read. fd may be an O_PATH descriptor. Any
// thread.
bool KyrWritersOf(int fd, SKyrWriters& writers);

// Who may change a folder (an install folder): its owner, root, and those it is shared with, by its
// access list, its mode or its inherited list (a grant): named users, groups, or everyone. A folder
// that nobody but its owner (and root) may change is shared with nobody.
struct SKyrFolderSharing
{
    uid_t m_owner = 0;
    gid_t m_group = 0;           // its owning group, whether or not it may change it
    std::vector<uid_t> m_users;  // named users who may change it, neither its owner nor root
    std::vector<gid_t> m_groups; // the owning group where it may write, named and granted groups
    bool m_others = false;       // everyone may change it

    bool Shared() const { return m_others || !m_users.empty() || !m_groups.empty(); }
    // Whether the user is the owner or a named user of the sharing; whether the group is one of it.
    bool HasUser(uid_t user) const;
    bool HasGroup(gid_t group) const;
    // The users a file of the folder is shared with by name: its owner and the named users, but the
    // given one (the file's owner) and root.
    std::vector<uid_t> UsersBut(uid_t user) const;
    // Whether the process's user is the owner, root, or one of those the folder is shared with
    // (by name, or as a member of one of its groups; not as one of "everyone").
    bool IncludesThisUser() const;
};

// The folder's sharing; fd may be an O_PATH descriptor. False with the last error set when the
// folder cannot be looked at. Any thread.
bool KyrSharingOf(int folderFd, SKyrFolderSharing& sharing);

// Gives a file or folder this user has just made below a shared folder (an install folder) what the
// sharing gives, whatever the umask left: each of the sharing's users but this one (the folder's
// owner among them) and each of its groups get this user's own rights on it (read and write, and
// run or search where this user has them), the folder's group among them when it may change the
// folder (the entry takes that group where this user may give it, and a folder keeps it for what is
// made in it later: the set-group-id bit). Everyone else keeps what the umask left, and never gets
// write. Where the entry inherited a list from its folder (a grant), the inherited list decides and
// nothing is changed; so it is for a folder shared with nobody but everyone. On a file system
// without access lists only the mode carries it (no named user gets a right). False with the last
// error set. Any thread.
bool KyrShareNewEntry(int fd, const SKyrFolderSharing& sharing);

// Whether a folder this user made below a shared folder (and shared, KyrShareNewEntry) passes the
// folder's group on to what is made in it: it carries that group and the set-group-id bit. True too
// where the group does not share the folder or the new folder inherited a list (a grant decides);
// false where this user could give it neither (an owner outside the group: the system takes the bit
// from a folder whose group its changer is not in). What is made in such a folder is still shared
// with the group, by an entry of its own. fd may be an O_PATH descriptor. Any thread.
bool KyrPassesOnTheGroup(int fd, const SKyrFolderSharing& sharing);
// The same, said in the log once a run (at the first such folder, named by path): every other folder
// the run makes there is alike. Any thread.
void KyrSayOnceWhereTheGroupIsNotPassedOn(int fd, const SKyrFolderSharing& sharing, const std::string& path);

// Lets whoever may read the open regular file by its access list's named entries or its owning
// group's entry also run it, where the list's mask lets them run (a mode that gives the group class
// the run right): a file shared when it was made took its owner's rights of that moment (read and
// write while it was downloaded), and a run right given later reaches the mode bits, and so the
// mask, only. A file without such entries, or on a file system without access lists, stays as it is.
// fd may be an O_PATH descriptor. False with the last error set. Any thread.
bool KyrLetReadersRun(int fd);

// KyrSharingOf of the file or folder at the path (not followed when it is a link). False with the
// last error set when it cannot be looked at. Any thread.
bool KyrSharingOfPath(const std::string& path, SKyrFolderSharing& sharing);
