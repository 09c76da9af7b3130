#pragma once
// Gives a group of users modify rights on a folder and everything below it, and makes new files
// and folders created there inherit them: a POSIX ACL entry for the group with rwX (execute on
// folders and on files some class may already execute) in each access list, and in each folder's
// default list. The folder's owner, when it is not root, gets the same entries for itself: what a
// run of root's makes there (root's own files and folders) stays the owner's to update, whether or
// not the owner is in the group. The entries are merged into what is there.
//
// Every entry of the tree is held to one rule besides: nobody the folder does not trust (its owner,
// the group, those the folder's own lists let write, and the accounts of its groups: CKyrFolderTrust,
// the one judge of the grant and the look) owns it or may write it. So write is taken from others,
// from named users and groups the folder does not trust and from such an owning group, in every list
// of the tree, the inherited ones included (read and run stay; the mask is recalculated); a group of
// trusted accounts (a member's own group) keeps its write. An entry an outsider owns is made the
// folder's owner's (he could give its write to anyone again at any moment).
//
// A file that someone outside could write until now may be held open for writing still: a descriptor
// opened while it was writable outlives every later change. Once it is closed, its holders are
// looked for (KyrWriterHoldsFile, KyrFindUntrustedHolders), and where a process of someone the folder
// does not trust may hold it, it is made anew (KyrRemakeFile: a copy, closed, with its attributes,
// takes its name, and is checked again there); a file only trusted writers hold keeps its bytes, its
// inode and all else. A pipe, a socket or a device of an outsider's goes (moved aside and removed: a
// node holds nothing of the folder's and feeds, or serves, what opens its name); one of the sharing's
// loses others' write, and a pipe an outsider holds open is made anew. A folder nested too deep to
// be walked (KYR_WALK_MAX_DEPTH) goes as a whole: nothing of the build lies so deep. An entry the grant
// may not change (immutable) is named and passed over, and the rest of the tree is granted.
//
// Members of that group may change the tree while it is granted (after the first grant they can).
// So the walk never acts on a path: it opens each entry beneath its folder's descriptor without
// following it (KyrWalkTree), checks the kind of what it holds open, and reads and writes the lists
// through that descriptor. Symbolic links keep their lists (nobody writes through them); one of an
// outsider's is made the folder owner's too. A regular file with more than one name gets no entry: a
// member may give any file she may write (another player's, shared with her alone) a name in the
// tree, and its lists are that file's wherever its other names lie; it still loses the write of
// those outside the sharing (taking rights harms none of its names), and it is never made anew (the
// copy would be another player's bytes, granted). Its names are counted only where the grant gives
// something (CKyrNameCount), so that a member who adds and removes a second name meanwhile cannot
// pass it off as a file of the tree; a grant again, which gives nothing new, counts none. A file of an
// outsider's with more than one name loses its name in the folder (moved aside under a name the game
// never reads, KyrAsideName, and removed there; the file stays under its other names). On a file
// system without access lists the mode bits alone are closed the same way and nothing is granted.
// Stateless; any thread may call it.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

enum EKyrGrantStep : int {
    KYR_GRANT_OK = 0,
    KYR_GRANT_READ_FAILED = 1,  // the folder's access list cannot be read
    KYR_GRANT_GROUP_FAILED = 2, // no such group
    KYR_GRANT_MERGE_FAILED = 3, // the new list cannot be built
    KYR_GRANT_WRITE_FAILED = 4, // a list cannot be written (the tree may be partly done)
    KYR_GRANT_NO_LISTS = 5,     // the file system keeps no access lists: the tree was closed to those
                                // outside the sharing by its mode bits and owners, nothing was granted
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

// A count of paths with the first few of them (what a log line may name of many), each with a note
// (who holds it, why it stays).
struct SKyrPathCount
{
    static constexpr size_t kNamed = 5;
    size_t m_count = 0;
    std::vector<std::string> m_first;
    std::vector<std::string> m_notes; // of m_first, one to one ("" for none)

    void Add(const std::string& path, const std::string& note = std::string());
    // "a, b (note) and c", or "a, b, c, d, e and 12 more" (each path and note cut for the log).
    std::string Names() const;
    // The same count without its first path (which a line names apart).
    SKyrPathCount AllButFirst() const;
};

// What a grant did besides granting, and what it passed over, by path.
struct SKyrGrantReport
{
    // Entries that changed while the walk met them: left alone.
    SKyrPathCount m_changed;
    // Regular files with more than one name (or whose names changed while they were counted): they
    // lost the write of those outside the sharing, and got no entry.
    SKyrPathCount m_linked;
    // Entries of outsiders made the folder owner's.
    SKyrPathCount m_madeOwn;
    // Files (and pipes) made anew: a process of someone the folder does not trust may hold them open
    // (the note says whose).
    SKyrPathCount m_madeAnew;
    // Files someone outside could write until now that only trusted writers hold open: they keep
    // their bytes.
    SKyrPathCount m_keptHeld;
    // Pipes, sockets and devices of outsiders, files of theirs they hold under a lease (which no
    // one else may open), and folders nested too deep to be walked: removed.
    SKyrPathCount m_removed;
    // Entries the grant may not change and nobody outside may change either (immutable): passed
    // over (the note says why they could not be changed).
    SKyrPathCount m_unchangeable;
    // Files of outsiders with more than one name whose name in the tree was taken (moved aside and
    // removed; the files stay under their other names).
    SKyrPathCount m_movedAside;
    // Entries an outsider may still change: what could not be taken over, moved aside or made anew.
    SKyrPathCount m_leftOpen;
    // Named users and groups (and owning groups) outside the sharing whose write was taken, each with
    // the first entry it was taken from: the first kNamedIds of them (the lists of an outsider's
    // entries may name as many as he likes); m_narrowedMore tells of more.
    static constexpr size_t kNamedIds = 16;
    std::map<uid_t, std::string> m_narrowedUsers;
    std::map<gid_t, std::string> m_narrowedGroups;
    bool m_narrowedMore = false;

    void NoteNarrowedUser(uid_t user, const std::string& path);
    void NoteNarrowedGroup(gid_t group, const std::string& path);
};

// KYR_GRANT_OK (or KYR_GRANT_NO_LISTS), or the step that failed with the last error set from errno.
// report (may be null) gets what was done besides and passed over.
int KyrGrantGroupModifyTree(const std::string& folder, const std::string& group, SKyrGrantReport* report = nullptr,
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

// Whether the file system of the open file or folder keeps access lists (an O_PATH descriptor
// will do; false too when it cannot be told). Any thread.
bool KyrKeepsAccessLists(int fd);
// The same of the entry at the path, a link there not followed (false for a link). Any thread.
bool KyrKeepsAccessLists(const std::string& path);

// KyrSharingOf of the file or folder at the path (not followed when it is a link). False with the
// last error set when it cannot be looked at. Any thread.
bool KyrSharingOfPath(const std::string& path, SKyrFolderSharing& sharing);
