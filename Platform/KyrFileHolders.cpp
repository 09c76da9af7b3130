#include "Platform/KyrFileHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/KyrScopedFd.h"
#include "Platform/KyrTreeWalk.h"

namespace {

// A writer that meets a lease makes the system send SIGIO to its holder, whose default ends the
// process: any user who may open the file would end root's run so. Ignored (inherited by no program
// this process starts: their signals are set to their defaults), unless the process handles it.
void IgnoreLeaseBreaks()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        struct sigaction current{};
        if (sigaction(SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL)
            return;
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGIO, &ignore, nullptr);
    });
}

// Reads at most limit bytes of the file name below the folder; empty when it cannot be read.
std::string ReadBelow(int folder, const char* name, size_t limit)
{
    SKyrScopedFd fd(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    if (fd.m_fd < 0)
        return text;
    char buffer[8192];
    while (text.size() < limit) {
        const ssize_t got = read(fd.m_fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// The value after "key:" of the text's line that begins with it; empty when there is none.
std::string LineValue(const std::string& text, const std::string& key)
{
    const std::string wanted = key + ":";
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end - begin >= wanted.size() && text.compare(begin, wanted.size(), wanted) == 0)
            return text.substr(begin + wanted.size(), end - begin - wanted.size());
        begin = end + 1;
    }
    return std::string();
}

// Whether the predicate trusts every user id of the process (its folder in /proc); false too when
// they cannot be read (a process that left is skipped by the caller when its folder is gone).
bool TrustsProcess(int process, uid_t& untrusted, const std::function<bool(uid_t)>& trusts)
{
    const std::string ids = LineValue(ReadBelow(process, "status", 1 << 16), "Uid");
    const char* at = ids.c_str();
    int count = 0;
    for (; count < 4; ++count) {
        char* end = nullptr;
        const unsigned long id = strtoul(at, &end, 10);
        if (end == at)
            break;
        at = end;
        if (!trusts(static_cast<uid_t>(id))) {
            untrusted = static_cast<uid_t>(id);
            return false;
        }
    }
    untrusted = static_cast<uid_t>(-1);
    return count == 4;
}

class CIndex
{
public:
    explicit CIndex(std::vector<SKyrHeldFile>& files) : m_files(files)
    {
        for (size_t i = 0; i < files.size(); ++i)
            m_at.emplace(std::make_pair(files[i].m_dev, files[i].m_ino), i);
    }
    // The file asked about that is not yet found held; null when none.
    SKyrHeldFile* Find(dev_t dev, ino_t ino)
    {
        const auto found = m_at.find(std::make_pair(dev, ino));
        return found == m_at.end() || m_files[found->second].m_held ? nullptr : &m_files[found->second];
    }
    void Hold(SKyrHeldFile& file, pid_t pid, uid_t uid, bool known)
    {
        file.m_held = true;
        file.m_known = known;
        file.m_pid = pid;
        file.m_uid = uid;
    }
    // Every file not yet found held: a process whose descriptors cannot be read may hold any.
    void HoldAll(pid_t pid, uid_t uid)
    {
        for (SKyrHeldFile& file : m_files) {
            if (!file.m_held)
                Hold(file, pid, uid, false);
        }
    }

private:
    std::vector<SKyrHeldFile>& m_files;
    std::map<std::pair<dev_t, ino_t>, size_t> m_at;
};

// Whether the descriptor's flags (its line in fdinfo) let it write; true when they cannot be read.
bool OpenForWriting(int fdinfo, const char* name)
{
    const std::string flags = LineValue(ReadBelow(fdinfo, name, 4096), "flags");
    char* end = nullptr;
    const unsigned long value = strtoul(flags.c_str(), &end, 8);
    if (end == flags.c_str())
        return true;
    return (value & O_ACCMODE) != O_RDONLY;
}

// Looks at one descriptor table (the folders fd and fdinfo of a task); false when it cannot be read.
bool LookAtTable(int task, pid_t pid, uid_t uid, CIndex& index)
{
    SKyrScopedFd fds(openat(task, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    SKyrScopedFd infos(openat(task, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fds.m_fd < 0 || infos.m_fd < 0)
        return errno == ENOENT || errno == ESRCH; // it left
    DIR* dir = KyrOpenListing(fds.m_fd);
    if (dir == nullptr)
        return false;
    bool read = true;
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(dir);
        if (item == nullptr) {
            read = errno == 0 || errno == ENOENT || errno == ESRCH;
            break;
        }
        if (item->d_name[0] < '0' || item->d_name[0] > '9')
            continue;
        struct stat info;
        if (fstatat(fds.m_fd, item->d_name, &info, 0) != 0)
            continue; // closed meanwhile
        SKyrHeldFile* file = index.Find(info.st_dev, info.st_ino);
        if (file != nullptr && (file->m_anyOpen || OpenForWriting(infos.m_fd, item->d_name)))
            index.Hold(*file, pid, uid, true);
    }
    closedir(dir);
    return read;
}

// Looks at the process's writable shared mappings (its maps); false when they cannot be read whole.
bool LookAtMappings(int process, pid_t pid, uid_t uid, CIndex& index)
{
    constexpr size_t kLimit = 32u << 20;
    errno = 0;
    const std::string maps = ReadBelow(process, "maps", kLimit);
    if (maps.empty())
        return errno == 0 || errno == ENOENT || errno == ESRCH;
    if (maps.size() >= kLimit)
        return false;
    for (size_t begin = 0; begin < maps.size();) {
        size_t end = maps.find('\n', begin);
        if (end == std::string::npos)
            end = maps.size();
        // "start-end perms offset major:minor inode path"
        const std::string line = maps.substr(begin, std::min<size_t>(end - begin, 256));
        begin = end + 1;
        char perms[8] = {};
        unsigned long long offset = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        const int read = sscanf(line.c_str(), "%*[0-9a-f]-%*[0-9a-f] %7s %llx %x:%x %llu", perms, &offset, &major,
                                &minor, &inode);
        if (read == 5 && perms[1] == 'w' && perms[3] == 's' && inode != 0) {
            if (SKyrHeldFile* file = index.Find(makedev(major, minor), static_cast<ino_t>(inode)))
                index.Hold(*file, pid, uid, true);
        }
    }
    return true;
}

// Looks at every thread's table that is not the process's own (a thread may be made with a table
// of its own).
bool LookAtThreads(int process, pid_t pid, uid_t uid, CIndex& index)
{
    SKyrScopedFd tasks(openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tasks.m_fd < 0)
        return errno == ENOENT || errno == ESRCH;
    DIR* dir = KyrOpenListing(tasks.m_fd);
    if (dir == nullptr)
        return false;
    bool read = true;
    for (struct dirent* item = readdir(dir); item != nullptr && read; item = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(atoi(item->d_name));
        if (tid <= 0 || tid == pid || syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0)
            continue;
        SKyrScopedFd task(openat(tasks.m_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (task.m_fd >= 0)
            read = LookAtTable(task.m_fd, pid, uid, index);
    }
    closedir(dir);
    return read;
}

} // namespace

bool KyrWriterHoldsFile(int fd, bool& held)
{
    held = false;
    IgnoreLeaseBreaks();
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        if (errno != EAGAIN)
            return false;
        held = true;
        return true;
    }
    // A writer who opened it meanwhile is breaking the lease, which then is no read lease any more.
    held = fcntl(fd, F_GETLEASE) != F_RDLCK;
    (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

bool KyrFindUntrustedHolders(std::vector<SKyrHeldFile>& files, const std::function<bool(uid_t)>& trusts)
{
    for (SKyrHeldFile& file : files) {
        file.m_held = false;
        file.m_known = true;
        file.m_pid = 0;
        file.m_uid = 0;
    }
    if (files.empty())
        return true;
    CIndex index(files);
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    const pid_t self = getpid();
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(proc);
        if (item == nullptr) {
            const int err = errno;
            closedir(proc);
            errno = err;
            return err == 0;
        }
        const pid_t pid = static_cast<pid_t>(atoi(item->d_name));
        if (pid <= 0 || pid == self)
            continue;
        SKyrScopedFd process(openat(dirfd(proc), item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (process.m_fd < 0)
            continue; // it left
        uid_t uid = 0;
        if (TrustsProcess(process.m_fd, uid, trusts))
            continue;
        if (uid == static_cast<uid_t>(-1)) {
            // Its ids could not be read: gone, or hidden from this user.
            struct stat gone;
            if (fstatat(process.m_fd, "status", &gone, 0) != 0 && (errno == ENOENT || errno == ESRCH))
                continue;
            uid = gone.st_uid;
        }
        if (!LookAtTable(process.m_fd, pid, uid, index) || !LookAtMappings(process.m_fd, pid, uid, index) ||
            !LookAtThreads(process.m_fd, pid, uid, index))
            index.HoldAll(pid, uid);
    }
}
