/*
 * Latches in m_left whether the held file has ever left its path. Two sources feed that latch:
 * inotify reports, which Drain reads, and a fresh resolution of the path, compared with the held
 * file by device and inode. Start prepares the descriptors and takes the first look before the
 * thread exists; from then on Run and callers of Stands share both sources under m_mutex. The
 * callback runs under m_callMutex instead, so a slow one does not hold up Stands.
 */
#include "Platform/CKyrNameWatch.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "Platform/KyrBeneath.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrPlatformLog.h"

namespace {

// How often the watch resolves the path again besides what the system reports of the folders.
constexpr int kWatchPeriodMs = 500;

// inotify_add_watch takes only a path; this one leads to the folder the descriptor holds, wherever
// that has been moved.
std::string ProcNameOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

SKyrNamePlace::~SKyrNamePlace()
{
    if (m_folder >= 0)
        close(m_folder);
}

bool SKyrNamePlace::Set(const std::string& native, const std::string& owningPath)
{
    const size_t slash = native.find_last_of('/');
    // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", a bare "b" gives "." and "b".
    m_name = slash == std::string::npos ? native : native.substr(slash + 1);
    m_folderPath = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : native.substr(0, slash);
    std::string rest;
    if (KyrPathBelow(native, owningPath, rest)) {
        const int owning = open(owningPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (owning < 0)
            return false;
        const size_t last = rest.find_last_of('/');
        m_folder = KyrOpenFolderBeneath(owning, last == std::string::npos ? std::string() : rest.substr(0, last));
        // close may overwrite errno, which the caller reads on failure.
        const int err = errno;
        close(owning);
        errno = err;
        return m_folder >= 0;
    }
    // The descriptor is duplicated because the destructor closes m_folder; AT_FDCWD is no real
    // descriptor, so there the path is opened instead.
    CKyrResolvedPath at;
    if (!at.Resolve(native))
        return false;
    // Outside every protected folder the folder is resolved as the system resolves it.
    m_folder = at.Folder() != AT_FDCWD ? fcntl(at.Folder(), F_DUPFD_CLOEXEC, 0)
                                       : open(m_folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at.Folder() != AT_FDCWD)
        m_name = at.Name();
    return m_folder >= 0;
}

int KyrNameNames(int folder, const std::string& name, const struct stat& file)
{
    // Not followed, so a link put at the name counts as another entry even when it points to the
    // file.
    struct stat named;
    if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0)
        return SameFile(named, file) ? 1 : 0;
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    KyrSetLastErrorFromErrno(errno);
    return -1;
}

bool KyrPathBelow(const std::string& path, const std::string& folder, std::string& rest)
{
    // The character after the prefix must be a slash, so "/fa/b" does not lie below "/f".
    if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        (folder != "/" && path[folder.size()] != '/'))
        return false;
    rest = path.substr(folder == "/" ? 1 : folder.size() + 1);
    return rest.find_first_not_of('/') != std::string::npos;
}

CKyrNameWatch::CKyrNameWatch(std::string path, std::string owningPath, const struct stat& held)
    : m_path(std::move(path)), m_owningPath(std::move(owningPath)), m_held(held)
{
}

CKyrNameWatch::~CKyrNameWatch()
{
    // The byte ends Run's poll, and the join comes before the closing because the thread still
    // uses these descriptors.
    if (m_thread.joinable()) {
        (void)!write(m_stop[1], "x", 1);
        m_thread.join();
    }
    for (int fd : {m_inotify, m_stop[0], m_stop[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

void CKyrNameWatch::Start(int folder, const std::string& name, const std::vector<int>& onTheWay)
{
    m_name = name;
    if (pipe2(m_stop, O_CLOEXEC) != 0)
        m_stop[0] = m_stop[1] = -1;
    m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify >= 0) {
        m_nameWatch = inotify_add_watch(m_inotify, ProcNameOf(folder).c_str(),
                                        IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_MOVE_SELF |
                                            IN_DELETE_SELF | IN_ONLYDIR);
        bool watched = m_nameWatch >= 0;
        // One failed watch gives up the whole instance, leaving the timed looks to do the work.
        for (int fd : onTheWay)
            watched = watched && inotify_add_watch(m_inotify, ProcNameOf(fd).c_str(),
                                                   IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR) >= 0;
        if (!watched) {
            close(m_inotify);
            m_inotify = -1;
        }
    }
    if (m_inotify < 0) {
        // Without the system's reports (this user's watches are used up) only the looks every half
        // second see the file leave.
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "The name %s cannot be watched (errno %d); it is looked at every %d ms",
                         m_path.c_str(), errno, kWatchPeriodMs);
    }
    {
        // Looked at only after the watches stand: an earlier change shows in the path, a later one
        // in the reports.
        std::lock_guard<std::mutex> lock(m_mutex);
        Look();
    }
    if (m_stop[0] >= 0)
        m_thread = std::thread([this] { Run(); });
}

int CKyrNameWatch::Stands()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reports come first, since a file moved away and back looks unchanged by its path.
    Drain();
    if (!m_left.load()) {
        SKyrNamePlace place;
        // A failure here answers -1 and leaves m_left alone, while Look counts the same failure as
        // leaving.
        if (!place.Set(m_path, m_owningPath)) {
            KyrSetLastErrorFromErrno(errno);
            return -1;
        }
        const int here = KyrNameNames(place.m_folder, place.m_name, m_held);
        if (here < 0)
            return -1;
        if (here == 0)
            m_left.store(true);
    }
    if (m_left.load()) {
        KyrSetLastError(ERROR_FILE_INVALID);
        return 0;
    }
    return 1;
}

void CKyrNameWatch::OnLeaving(std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(m_callMutex);
    m_call = std::move(call);
    // Cleared so that a function set after the file left is still called, on Run's next pass.
    m_called = false;
}

void CKyrNameWatch::Look()
{
    Drain();
    if (m_left.load())
        return;
    SKyrNamePlace place;
    if (!place.Set(m_path, m_owningPath) || KyrNameNames(place.m_folder, place.m_name, m_held) != 1)
        m_left.store(true);
}

void CKyrNameWatch::Drain()
{
    if (m_inotify < 0)
        return;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(m_inotify, buffer, sizeof(buffer));
        if (got <= 0)
            return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Advanced before the checks, so that continue cannot repeat a record; a 16-byte
            // header with len 16 moves it by 32.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // Reports were lost, or a watched folder went: nothing tells that the file stayed.
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_MOVE_SELF | IN_DELETE_SELF)) != 0) {
                m_left.store(true);
                continue;
            }
            if (event->wd == m_nameWatch && event->len > 0 && m_name == event->name)
                m_left.store(true);
        }
    }
}

void CKyrNameWatch::Run()
{
    for (;;) {
        pollfd ready[2] = {{m_stop[0], POLLIN, 0}, {m_inotify, POLLIN, 0}};
        const int count = m_inotify >= 0 ? 2 : 1;
        // After EINTR revents are still zero, so the pass goes on to an ordinary look.
        if (poll(ready, count, kWatchPeriodMs) < 0 && errno != EINTR)
            return;
        if ((ready[0].revents & POLLIN) != 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Look();
        }
        // Called with m_mutex released, so the function may itself call Stands.
        if (m_left.load())
            Tell();
    }
}

void CKyrNameWatch::Tell()
{
    // Held during the call, so the function must not call OnLeaving, which takes the same mutex.
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_call && !m_called) {
        m_called = true;
        m_call();
    }
}
