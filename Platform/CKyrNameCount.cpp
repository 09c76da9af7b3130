#include "Platform/CKyrNameCount.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// Reads of the reports before the counts (old ones) and after them; a folder that fills more is
// changing too fast to tell.
constexpr int kReads = 8;

std::string ProcNameOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

// The system's reports are asked for at the first question: an object that is never asked costs no
// instance (whose end waits for the system to let go of its watches).
CKyrNameCount::CKyrNameCount() = default;

CKyrNameCount::~CKyrNameCount()
{
    for (int fd : {m_listing, m_inotify}) {
        if (fd >= 0)
            close(fd);
    }
}

bool CKyrNameCount::Watch(int folder)
{
    if (m_inotify < 0)
        m_inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotify < 0)
        return false;
    // The same folder keeps its watch (the system gives its number again).
    const int watch = inotify_add_watch(m_inotify, ProcNameOf(folder).c_str(), kNameEvents);
    if (watch < 0)
        return false;
    if (watch == m_watch && m_listing >= 0)
        return true;
    if (m_watch >= 0 && m_watch != watch)
        (void)inotify_rm_watch(m_inotify, m_watch);
    m_watch = watch;
    if (m_listing >= 0)
        close(m_listing);
    // A description of its own: the listing read here moves no other reader's place.
    m_listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return m_listing >= 0;
}

bool CKyrNameCount::NameChanged(const char* name)
{
    alignas(struct inotify_event) char buffer[16384];
    for (int read_ = 0; read_ < kReads; ++read_) {
        const ssize_t got = read(m_inotify, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 && errno != EAGAIN;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0)
                return true;
            if (event->wd == m_watch && event->len > 0 && strcmp(event->name, name) == 0)
                return true;
        }
    }
    return true;
}

unsigned CKyrNameCount::NamesOf(int folder, const char* name, const struct stat& opened)
{
    if (!Watch(folder))
        return 0;
    // What was reported before the watch's look began is of changes that have ended.
    (void)NameChanged(name);
    struct stat named;
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return 0;
    // Reading the listing waits for the changes of the folder's names under way (they hold the
    // folder, the listing shares it): each has been reported once this returns.
    char entries[512];
    if (lseek(m_listing, 0, SEEK_SET) != 0 || syscall(SYS_getdents64, m_listing, entries, sizeof(entries)) < 0)
        return 0;
    if (NameChanged(name))
        return 0;
    return static_cast<unsigned>(std::max(opened.st_nlink, named.st_nlink));
}
