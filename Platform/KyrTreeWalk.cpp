#include "Platform/KyrTreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/KyrScopedFd.h"

namespace {

// The entry's kind as the listing gave it, or as an lstat sees it where the listing gives none; -1
// for an entry that is gone, -2 (errno set) when it cannot be looked at. info is filled by the lstat
// (or left alone when the listing told).
int KindOf(int folder, const struct dirent& item, struct stat& info)
{
    if (item.d_type != DT_UNKNOWN)
        return item.d_type;
    if (fstatat(folder, item.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? -1 : -2;
    return S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
}

int Walk(int folder, const std::string& path, IKyrTreeVisitor& visitor, int depth)
{
    DIR* dir = KyrOpenListing(folder);
    if (dir == nullptr)
        return KYR_WALK_FAILED;
    int result = KYR_WALK_ON;
    for (;;) {
        errno = 0;
        struct dirent* item = readdir(dir);
        if (item == nullptr) {
            if (errno != 0)
                result = KYR_WALK_FAILED;
            break;
        }
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        const std::string childPath = path + "/" + item->d_name;
        struct stat info;
        const int kind = KindOf(folder, *item, info);
        if (kind == -1)
            continue;
        if (kind == -2) {
            result = KYR_WALK_FAILED;
            break;
        }
        if (kind != DT_DIR && kind != DT_REG) {
            if (item->d_type != DT_UNKNOWN && fstatat(folder, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                result = KYR_WALK_FAILED;
                break;
            }
            // What took its place since the listing is visited for what it is now.
            result = S_ISDIR(info.st_mode) || S_ISREG(info.st_mode) ? (visitor.Passed(childPath), KYR_WALK_ON)
                                                                     : visitor.Other(folder, item->d_name, info, childPath);
            if (result > 0)
                break;
            continue;
        }
        const int flags = kind == DT_DIR ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
        SKyrScopedFd child;
        child.m_fd = openat(folder, item->d_name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (child.m_fd < 0 && errno == EWOULDBLOCK && kind == DT_REG) {
            // Another holds a lease on it that an open breaks: it is visited unopened, for what it is.
            if (fstatat(folder, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                result = KYR_WALK_FAILED;
                break;
            }
            result = S_ISDIR(info.st_mode) ? (visitor.Passed(childPath), KYR_WALK_ON)
                                           : visitor.Other(folder, item->d_name, info, childPath);
            if (result > 0)
                break;
            continue;
        }
        if (child.m_fd < 0 || fstat(child.m_fd, &info) != 0 ||
            (kind == DT_DIR ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) {
            // ENOENT: gone meanwhile; ELOOP or ENOTDIR: a link or a file took its place; any other
            // difference of kind shows in the descriptor.
            const int err = errno;
            if (child.m_fd < 0 && err != ENOENT && err != ELOOP && err != ENOTDIR && err != ENXIO) {
                result = KYR_WALK_FAILED;
                break;
            }
            visitor.Passed(childPath);
            continue;
        }
        if (S_ISDIR(info.st_mode) && depth >= KYR_WALK_MAX_DEPTH) {
            result = visitor.Deep(folder, item->d_name, child.m_fd, info, childPath);
            if (result > 0)
                break;
            continue;
        }
        result = visitor.Entry(folder, item->d_name, child.m_fd, info, childPath, depth);
        if (result == KYR_WALK_ON && S_ISDIR(info.st_mode))
            result = Walk(child.m_fd, childPath, visitor, depth + 1);
        if (result == KYR_WALK_PASS)
            result = KYR_WALK_ON;
        if (result != KYR_WALK_ON)
            break;
    }
    // Told whether or not the walk goes on: what the visitor keeps of the folder's entries is due now.
    int err = errno;
    const int left = visitor.Left(folder, path);
    if (result == KYR_WALK_ON)
        result = left;
    else
        errno = err;
    err = errno;
    closedir(dir);
    errno = err;
    return result;
}

} // namespace

DIR* KyrOpenListing(int folder)
{
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr && listing >= 0) {
        const int err = errno;
        close(listing);
        errno = err;
    }
    return dir;
}

int KyrWalkTree(int folder, const std::string& path, IKyrTreeVisitor& visitor)
{
    return Walk(folder, path, visitor, 0);
}
