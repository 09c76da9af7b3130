#include "Platform/KyrSecurity.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrLastError.h"

namespace {

std::string SystemPath(const char* path)
{
    std::string out = path != nullptr ? path : "";
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

// The most a group's entry may take: its members' names fill it, so a group of many members needs
// more than any fixed buffer; a database that keeps asking for more past this is not believed.
constexpr size_t kMaxGroupEntry = size_t(64) << 20;

// The group's entry by a lookup of the getgr*_r kind, with a buffer that grows until the entry
// fits. False (errno set; ENOENT for no such group) when there is none or it cannot be read.
template <typename TLookup>
bool FindGroup(TLookup lookup, group& entry, std::vector<char>& buffer)
{
    buffer.resize(16384);
    for (;;) {
        group* found = nullptr;
        const int err = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (err == 0) {
            errno = found != nullptr ? 0 : ENOENT;
            return found != nullptr;
        }
        if (err != ERANGE || buffer.size() >= kMaxGroupEntry) {
            errno = err;
            return false;
        }
        buffer.resize(buffer.size() * 4);
    }
}

bool IsLink(const CKyrResolvedPath& at)
{
    struct stat st;
    return fstatat(at.Folder(), at.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

std::string KyrUserName(uint32_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::string();
    return entry.pw_name;
}

std::string KyrGroupName(uint32_t gid)
{
    std::vector<char> buffer;
    group entry;
    if (!FindGroup([gid](group* out, char* data, size_t size, group** found) {
            return getgrgid_r(gid, out, data, size, found);
        }, entry, buffer))
        return std::string();
    return entry.gr_name;
}

SKyrTokenUser KyrGetTokenUser() { return SKyrTokenUser{geteuid(), getegid()}; }

SKyrTokenInfo KyrGetTokenInfo()
{
    bool root = geteuid() == 0;
    return SKyrTokenInfo{false, false, root, root ? KYR_TOKEN_ELEVATION_FULL : KYR_TOKEN_ELEVATION_DEFAULT};
}

bool KyrUserIsInGroup(uint32_t gid)
{
    if (getegid() == gid)
        return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
    if (count <= 0 || getgroups(count, groups.data()) != count)
        return false;
    for (gid_t group : groups) {
        if (group == gid)
            return true;
    }
    return false;
}

bool KyrGroupId(const std::string& groupName, uint32_t& gid)
{
    std::vector<char> buffer;
    group entry;
    if (!FindGroup([&groupName](group* out, char* data, size_t size, group** found) {
            return getgrnam_r(groupName.c_str(), out, data, size, found);
        }, entry, buffer)) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    gid = entry.gr_gid;
    return true;
}

bool KyrUserIsInGroup(const std::string& groupName)
{
    uint32_t gid = 0;
    return KyrGroupId(groupName, gid) && KyrUserIsInGroup(gid);
}

bool KyrAccountIsInGroup(uint32_t uid, uint32_t gid)
{
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (entry.pw_gid == gid)
        return true;
    // The list of the account's groups grows until it fits; a database that keeps growing it past
    // this is not believed.
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    for (gid_t group : groups) {
        if (group == gid)
            return true;
    }
    return false;
}

bool KyrAccountDatabasesListWhole()
{
    std::ifstream config("/etc/nsswitch.conf");
    if (!config)
        return true; // without it the system reads its files alone
    std::string line;
    for (int lines = 0; lines < 4096 && std::getline(config, line); ++lines) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string database;
        if (!(words >> database) || (database != "passwd:" && database != "group:"))
            continue;
        for (std::string source; words >> source;) {
            // "[NOTFOUND=return]" and the like are actions, not sources.
            if (source[0] == '[')
                continue;
            if (source != "files" && source != "compat" && source != "systemd" && source != "db")
                return false;
        }
    }
    return true;
}

bool KyrAccountsOfGroup(uint32_t gid, std::vector<uint32_t>& uids)
{
    uids.clear();
    if (!KyrAccountDatabasesListWhole())
        return false;
    std::vector<char> buffer;
    group entry;
    if (!FindGroup([gid](group* out, char* data, size_t size, group** found) {
            return getgrgid_r(gid, out, data, size, found);
        }, entry, buffer))
        return false;
    std::vector<char> userBuffer(16384);
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        passwd user;
        passwd* found = nullptr;
        if (getpwnam_r(*member, &user, userBuffer.data(), userBuffer.size(), &found) != 0 || found == nullptr)
            return false;
        uids.push_back(user.pw_uid);
    }
    // The accounts whose own group it is: the databases are read through once, under a lock of
    // their own (the walk's place is the process's).
    static std::mutex s_walk;
    std::lock_guard<std::mutex> guard(s_walk);
    setpwent();
    bool whole = true;
    for (;;) {
        passwd user;
        passwd* found = nullptr;
        const int err = getpwent_r(&user, userBuffer.data(), userBuffer.size(), &found);
        // ENOENT ends the walk; anything else (an entry too big to read) leaves it untold.
        if (err != 0 || found == nullptr) {
            whole = err == ENOENT || (err == 0 && found == nullptr);
            break;
        }
        if (user.pw_gid == gid)
            uids.push_back(user.pw_uid);
    }
    endpwent();
    return whole;
}

DWORD KyrGetFileSecurity(const char* path, SKyrFileSecurity& out)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(SystemPath(path)) || fstatat(at.Folder(), at.Name(), &st, at.Beneath() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return KyrWin32FromErrno(errno);
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.mode = st.st_mode & 07777;
    out.owner = KyrUserName(st.st_uid);
    out.group = KyrGroupName(st.st_gid);
    return ERROR_SUCCESS;
}

// Below a protected folder the repair acts on the entry itself and refuses a link: re-owning or
// opening up what a planted link names would hand a file outside the folder to its planter.
DWORD KyrSetFileOwner(const char* path, uint32_t uid)
{
    CKyrResolvedPath at;
    if (!at.Resolve(SystemPath(path)))
        return KyrWin32FromErrno(errno);
    if (at.Beneath() && IsLink(at))
        return ERROR_ACCESS_DENIED;
    if (fchownat(at.Folder(), at.Name(), uid, static_cast<gid_t>(-1), at.Beneath() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return KyrWin32FromErrno(errno);
    return ERROR_SUCCESS;
}

DWORD KyrGrantFullAccess(const char* path, uint32_t uid)
{
    CKyrResolvedPath at;
    struct stat st;
    if (!at.Resolve(SystemPath(path)) || fstatat(at.Folder(), at.Name(), &st, at.Beneath() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return KyrWin32FromErrno(errno);
    if (S_ISLNK(st.st_mode))
        return ERROR_ACCESS_DENIED;
    if (st.st_uid != uid)
        return uid == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        mode |= S_IXUSR;
    if (fchmodat(at.Folder(), at.Name(), mode, at.Beneath() ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return KyrWin32FromErrno(errno);
    return ERROR_SUCCESS;
}

bool KyrLookupPrivilege(const char* name)
{
    static const char* const kKnown[] = {
        "SeTakeOwnershipPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
        "SeSecurityPrivilege",      "SeDebugPrivilege",  "SeShutdownPrivilege",
    };
    for (const char* known : kKnown) {
        if (name != nullptr && strcmp(name, known) == 0)
            return true;
    }
    KyrSetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
}
