#pragma once
// POSIX stand-ins for the Windows security services: the process token is the effective user (root
// is an elevated administrator, anyone else a standard user whose token has no restrictions), the
// access list of a file is its owner, group and mode. Results are Win32 error codes or bools with
// the last error set. Stateless; any thread may call these.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"

constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

// What the system's TOKEN_USER record holds here: the effective user and group.
struct SKyrTokenUser
{
    uint32_t uid;
    uint32_t gid;
};

enum : int {
    KYR_TOKEN_ELEVATION_DEFAULT = 1,
    KYR_TOKEN_ELEVATION_FULL = 2,
    KYR_TOKEN_ELEVATION_LIMITED = 3,
};

struct SKyrTokenInfo
{
    bool restricted;      // a restricted token
    bool hasRestrictions; // the token carries restrictions
    bool elevated;
    int elevationType;    // KYR_TOKEN_ELEVATION_*
};

SKyrTokenUser KyrGetTokenUser();
SKyrTokenInfo KyrGetTokenInfo();

// The id of the group of that name, however many members it has; false with the last error set
// (ERROR_FILE_NOT_FOUND for a group that does not exist) when it cannot be had.
bool KyrGroupId(const std::string& groupName, uint32_t& gid);
// The name of the user or group of that id; empty when no account or group has it.
std::string KyrUserName(uint32_t uid);
std::string KyrGroupName(uint32_t gid);
// Whether the process's user is a member of the group: its effective group or one of its
// supplementary groups. By name: false for a group that does not exist.
bool KyrUserIsInGroup(uint32_t gid);
bool KyrUserIsInGroup(const std::string& groupName);
// Whether the account of that user id is a member of the group (its own group or a supplementary
// one), as the user and group databases say. False for an id that no account holds: who runs under
// such an id, and in which groups, cannot be told.
bool KyrAccountIsInGroup(uint32_t uid, uint32_t gid);
// The accounts a group holds, as the databases say: its listed members and every account whose own
// group it is. False when no such group exists (or a member's name names no account), or when the
// databases may list it only in part (KyrAccountDatabasesListWhole): who may act as that group cannot
// be told.
bool KyrAccountsOfGroup(uint32_t gid, std::vector<uint32_t>& uids);
// Whether the user and group databases list every account and group whole: each source the system's
// name service reads them from (/etc/nsswitch.conf) is one of the machine's own (its files, the
// accounts its service manager makes). A directory service may give a group's members, or the
// accounts whose own group it is, only in part (many list nothing unless asked by name).
bool KyrAccountDatabasesListWhole();

// The owner, group and mode of a file or folder (a path with '\' or '/').
struct SKyrFileSecurity
{
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;     // permission bits, 07777
    std::string owner; // the user and group names, or empty when unknown
    std::string group;
};

// ERROR_SUCCESS or the error of the failed call.
DWORD KyrGetFileSecurity(const char* path, SKyrFileSecurity& out);
// Makes uid the owner (ERROR_ACCESS_DENIED for a file of another user without root rights).
DWORD KyrSetFileOwner(const char* path, uint32_t uid);
// Gives the user all rights on the file: read, write (and search for folders and programs) in the
// owner's bits when the user owns it; root has them already; anyone else gets ERROR_ACCESS_DENIED.
DWORD KyrGrantFullAccess(const char* path, uint32_t uid);

// True for the privilege names the system uses ("SeTakeOwnershipPrivilege" and its kin); false
// with ERROR_NO_SUCH_PRIVILEGE for any other name.
bool KyrLookupPrivilege(const char* name);
