#pragma once
// CKyrFolderTrust: whom an install folder trusts, and who else may change an entry of it.
//
// Trusted are root, the folder's owner and those the folder is shared with (KyrSharingOf; never
// "everyone", whatever the folder's mode): its named users, its groups, and every account those
// groups hold as the user and group databases tell; a player's launcher trusts its own user besides.
// Everyone else is an outsider. An outsider may change an entry that he owns (its owner may give
// anyone its write at any moment, and a descriptor opened meanwhile outlives every later change) or
// that he may write: by the mode's others, by a named entry of its list, or as a member of a group
// that may write it. A group counts as trusted when it is one of the folder's, or when the databases
// know it and every account it holds is trusted (a player's own group); an id the databases do not
// know (a user or group of no account), and a group they may list only in part (a directory
// service's), is an outsider's, since who acts under it cannot be told.
//
// The entry is judged, not the way to it: a mount that is read-only forgives nothing (the same
// files may be written through another mount of theirs); only a file system that is read-only as a
// whole, and an entry the system keeps from every change (immutable), have nobody who may change
// them.
//
// The answers of the databases are kept for the object's life (one walk, one check). One thread at a
// time.

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "Platform/KyrFolderAccess.h"

// The outsider who may change an entry, and how.
struct SKyrOutsider
{
    enum EKind : int {
        NONE = 0,     // only the trusted may change it
        OWNER = 1,    // it is an outsider's (m_id the user)
        EVERYONE = 2, // every local user may write it
        USER = 3,     // a named user outside the sharing may write it (m_id)
        GROUP = 4,    // a group with an outsider in it may write it (m_id)
        DEEP = 5,     // a folder nested too deep to be looked into: whose its entries are is untold
    };
    EKind m_kind = NONE;
    uint32_t m_id = 0;

    explicit operator bool() const { return m_kind != NONE; }
    // Who: "every local user", "user bob" (by number where no account holds the id), "group staff",
    // "anyone" (of a folder too deep).
    std::string Who() const;
    // In words, of an entry: "it is user 4732's", "every local user may write it", "user bob may write
    // it", "group staff may write it", "it lies deeper than 128 folders, where nothing is looked at".
    std::string Words() const;
    // What takes it away, as a command an administrator runs on the entry at path ("chmod o-w '...'",
    // "chown 0 '...'", "rm -r '...'"); owner: the install folder's owner, who takes over an
    // outsider's entry.
    std::string Remedy(const std::string& path, uid_t owner) const;
};

class CKyrFolderTrust
{
public:
    // sharing: the install folder's (its m_others is not trusted); trustThisUser: the process's own
    // user is trusted too (a player trusts what it may change itself).
    CKyrFolderTrust(const SKyrFolderSharing& sharing, bool trustThisUser);

    const SKyrFolderSharing& Sharing() const { return m_sharing; }
    bool TrustsUser(uid_t user);
    bool TrustsGroup(gid_t group);
    // Who outside may change the open entry (fd may be an O_PATH descriptor; info its fstat): its
    // owner first, then everyone, named users and groups as its access list (after the mask) or its
    // mode says; nobody where its file system is read-only as a whole or it is immutable. Any kind of
    // entry: a pipe, a socket or a device is written by whoever may write its node (a link by
    // nobody; its owner counts). False with the last error set when its list cannot be read.
    bool OutsiderOf(int fd, const struct stat& info, SKyrOutsider& outsider);

private:
    bool OutsiderByRights(int fd, const struct stat& info, SKyrOutsider& outsider);
    // Whether nobody may change the entry whatever its rights say (see the class comment).
    bool NobodyChanges(int fd, const struct stat& info);

    SKyrFolderSharing m_sharing;
    uid_t m_self;
    bool m_trustSelf;
    std::map<uid_t, bool> m_users;
    std::map<gid_t, bool> m_groups;
    // Whether the file system of a mount (by its id) is read-only as a whole.
    std::map<int, bool> m_readOnly;
};

// What a look found, bounded: how many entries an outsider may change, and the first few of them
// (by path) with who and how.
struct SKyrFoundEntries
{
    SKyrPathCount m_paths;
    std::vector<SKyrOutsider> m_outsiders; // of m_paths.m_first, one to one

    void Add(const std::string& path, const SKyrOutsider& outsider);
};

// Looks at the whole tree below the folder (the folder itself first) for entries an outsider may
// change, without changing anything: found gets them, and each folder nested too deep to be looked
// into (SKyrOutsider::DEEP). False with the last error set when the tree cannot be looked at (then
// found holds what was seen so far). Links are looked at for their owner only (nobody writes through
// a link). Any thread.
bool KyrFindOutsiders(const std::string& folder, CKyrFolderTrust& trust, SKyrFoundEntries& found);

// Looks at the open folder root (an O_PATH descriptor will do), the entry at relative below it and
// every folder on its way, without following a link: the first that an outsider may change goes to
// entry (its path below root; empty for root itself) and outsider. False with the last error set when the
// way cannot be walked (ELOOP: a link or ".." on it; then entry names it). Any thread.
bool KyrFindOutsiderOnWay(int root, const std::string& relative, CKyrFolderTrust& trust, std::string& entry,
                          SKyrOutsider& outsider);

// The same below the folder at the path root (an install folder), by the trust of its sharing (and of
// this user, with trustThisUser); sharing gets that sharing. False with the last error set as above,
// or when the folder cannot be opened or looked at. Any thread.
bool KyrFindOutsiderBelow(const std::string& root, const std::string& relative, bool trustThisUser,
                          SKyrFolderSharing& sharing, std::string& entry, SKyrOutsider& outsider);
