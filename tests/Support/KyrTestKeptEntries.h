#pragma once
// The attributes by which the system keeps an entry as it is from every user, root too: immutable
// (chattr +i) and append-only (chattr +a). A test sets them on entries of its own folder and they come
// off again at the object's end, whatever the test ends with, so that its folder can be removed; the
// entry is held open meanwhile, so they come off where the code under test moved it.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

class CKyrTestKeptEntries
{
public:
    CKyrTestKeptEntries() = default;
    ~CKyrTestKeptEntries() { Release(); }
    CKyrTestKeptEntries(const CKyrTestKeptEntries&) = delete;
    CKyrTestKeptEntries& operator=(const CKyrTestKeptEntries&) = delete;

    // Sets FS_IMMUTABLE_FL or FS_APPEND_FL on the entry (a file or a folder). Empty when set, else why
    // it cannot be set here (the file system keeps no such attribute, or the capability is missing),
    // for the test to skip with.
    std::string Keep(const std::string& path, int flag)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || !Change(fd, flag, true)) {
            const std::string why = strerror(errno);
            if (fd >= 0)
                close(fd);
            return "the attribute cannot be set on " + path + " (" + why +
                   "): the file system keeps none, or the capability is missing";
        }
        m_kept.emplace_back(fd, flag);
        return std::string();
    }
    // Takes every attribute it set off again, the last first.
    void Release()
    {
        for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
            (void)Change(it->first, it->second, false);
            close(it->first);
        }
        m_kept.clear();
    }

private:
    static bool Change(int fd, int flag, bool on)
    {
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
            return false;
        flags = on ? (flags | flag) : (flags & ~flag);
        return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }

    // The entries held open, with the attribute set on each.
    std::vector<std::pair<int, int>> m_kept;
};
