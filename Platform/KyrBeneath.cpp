/*
 * Keeps a table of protected folders, each held open, and resolves paths below them to an open
 * parent folder plus a last component. Resolve looks the path up in the table, then opens the
 * parent through openat2 or, where that is not to be had, component by component. The table and
 * its counts are changed under one mutex, while an atomic count lets lookups skip the lock when
 * nothing is protected. A resolved path shares ownership of its protected folder, so unregistering
 * the folder does not close it under a path still in use.
 */
#include "Platform/KyrBeneath.h"

#include <atomic>
#include <cerrno>
#include <linux/openat2.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/KyrFileSystem.h"

// One protected folder: its native path without a trailing separator, kept open so that every
// resolution starts from the same folder, and how many registrations hold it.
struct SKyrProtectedFolder
{
    explicit SKyrProtectedFolder(int fd) : m_fd(fd) {}
    ~SKyrProtectedFolder() { close(m_fd); }
    int m_fd;
    // Counts registrations and is guarded by g_mutex. It is separate from the shared_ptr's own
    // count, which decides when the descriptor is closed.
    int m_count = 1;
};

namespace {

using SProtectedFolder = SKyrProtectedFolder;

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<SProtectedFolder>>& Folders() // guarded by g_mutex
{
    // Allocated once and never destroyed, so the table stays usable while other static objects are
    // torn down at exit.
    static auto* folders = new std::map<std::string, std::shared_ptr<SProtectedFolder>>();
    return *folders;
}
std::atomic<int> g_protectedCount{0};
std::atomic<bool> g_walkOnly{false};
std::atomic<bool> g_noOpenat2{false};

std::string TrimSeparators(std::string path)
{
    // Stops at one character so that "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The protected folder the path lies strictly below, and the rest of the path; null when none.
std::shared_ptr<SProtectedFolder> FindProtected(const std::string& native, std::string& rest)
{
    if (g_protectedCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The map is sorted, so an outer folder comes before one nested in it and wins: with "/a" and
    // "/a/b" registered, "/a/b/c" gives "/a" and the rest "b/c".
    for (const auto& [root, folder] : Folders()) {
        if (native.size() <= root.size() || native.compare(0, root.size(), root) != 0)
            continue;
        // A matching prefix must end at a separator, else "/game" would claim "/gamedata/x". The
        // root "/" already ends in one.
        if (root != "/" && native[root.size()] != '/')
            continue;
        rest = native.substr(root.size());
        size_t first = rest.find_first_not_of('/');
        if (first == std::string::npos)
            return nullptr; // the protected folder itself
        rest.erase(0, first);
        return folder;
    }
    return nullptr;
}

int OpenComponent(int folder, const std::string& name)
{
    if (name == "..") {
        errno = ELOOP;
        return -1;
    }
    int fd = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_DIRECTORY on a link reports ENOTDIR: tell a link from a file.
        struct stat st;
        if (errno == ENOTDIR && fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return -1;
    }
    return fd;
}

int WalkBeneath(int root, const std::string& relative)
{
    // The walk closes each folder as it moves on, so it starts from a duplicate and leaves the
    // caller's descriptor open. The last folder reached belongs to the caller.
    int current = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0)
        return -1;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string name = relative.substr(start, end - start);
        start = end + 1;
        // Empty and "." components stay in the same folder: "a//./b" opens just a and then b.
        if (name.empty() || name == ".")
            continue;
        int next = OpenComponent(current, name);
        // Saved because close may overwrite the errno of the failed open.
        int err = errno;
        close(current);
        if (next < 0) {
            errno = err;
            return -1;
        }
        current = next;
    }
    return current;
}

} // namespace

int KyrOpenFolderBeneath(int root, const std::string& relative)
{
    if (relative.empty())
        return fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (!g_walkOnly.load(std::memory_order_relaxed) && !g_noOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how));
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == EXDEV)
            errno = ELOOP; // ".." that leaves the folder
        // Other errors are real answers about the path and are returned. These two mean the call
        // itself is not to be had, so the walk takes over and later calls go straight to it.
        if (errno != ENOSYS && errno != EPERM)
            return -1;
        g_noOpenat2.store(true, std::memory_order_relaxed); // an older kernel, or a filter forbids it
    }
    return WalkBeneath(root, relative);
}

void KyrBeneathUseWalkOnly(bool walkOnly) { g_walkOnly.store(walkOnly, std::memory_order_relaxed); }

CKyrResolvedPath::~CKyrResolvedPath()
{
    // AT_FDCWD is negative, so only a folder that Resolve opened is closed.
    if (m_folder >= 0)
        close(m_folder);
}

bool CKyrResolvedPath::Resolve(const std::string& native)
{
    std::string rest;
    std::shared_ptr<SProtectedFolder> root = FindProtected(native, rest);
    if (!root) {
        m_name = native;
        return true;
    }
    // Trailing separators go first, so that "data/maps/" splits into the parent "data" and the
    // name "maps". A name without a separator has an empty parent, for which the protected folder
    // itself is duplicated.
    std::string relative = TrimSeparators(rest);
    size_t last = relative.rfind('/');
    std::string parent = last == std::string::npos ? std::string() : relative.substr(0, last);
    m_name = last == std::string::npos ? relative : relative.substr(last + 1);
    if (m_name == "..") {
        errno = ELOOP;
        return false;
    }
    if (m_name == ".") {
        // "a/." names the folder a itself.
        errno = EINVAL;
        return false;
    }
    int folder = KyrOpenFolderBeneath(root->m_fd, parent);
    if (folder < 0)
        return false;
    m_folder = folder;
    m_beneath = true;
    m_root = std::move(root);
    return true;
}

int CKyrResolvedPath::Root() const { return m_root ? m_root->m_fd : -1; }

void KyrProtectFolder(const std::wstring& folder)
{
    std::string native = TrimSeparators(KyrNativePath(folder));
    if (native.empty())
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = Folders().find(native);
    if (found != Folders().end()) {
        // A repeated registration keeps the descriptor opened the first time; each one needs its
        // own KyrUnprotectFolder.
        ++found->second->m_count;
        return;
    }
    int fd = open(native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    Folders().emplace(native, std::make_shared<SProtectedFolder>(fd));
    // Released after the entry is in the table; pairs with the acquire load in FindProtected.
    g_protectedCount.fetch_add(1, std::memory_order_release);
}

void KyrUnprotectFolder(const std::wstring& folder)
{
    std::string native = TrimSeparators(KyrNativePath(folder));
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = Folders().find(native);
    // The count is lowered only when the folder is found, and the entry goes once it reaches zero.
    if (found == Folders().end() || --found->second->m_count > 0)
        return;
    Folders().erase(found);
    g_protectedCount.fetch_sub(1, std::memory_order_release);
}

void CKyrFolderProtection::Protect(const std::wstring& folder)
{
    // The new folder is registered before the old one is released. When both are the same, the
    // count goes from 1 to 2 and back, so the protection never lapses. An empty name only
    // releases.
    if (!folder.empty())
        KyrProtectFolder(folder);
    if (!m_folder.empty())
        KyrUnprotectFolder(m_folder);
    m_folder = folder;
}
