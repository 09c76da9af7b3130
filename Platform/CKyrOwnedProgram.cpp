#include "Platform/CKyrOwnedProgram.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/CKyrNameCount.h"
#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileHolders.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLibrary.h"
#include "Platform/KyrProcess.h"
#include "Platform/KyrRemakeFile.h"
#include "Platform/KyrScopedFd.h"

CKyrOwnedProgram::~CKyrOwnedProgram() { Close(); }

void CKyrOwnedProgram::Close()
{
    for (int* fd : {&m_fd, &m_folder}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool CKyrOwnedProgram::Fail(const char* why, int err)
{
    m_why = why;
    KyrSetLastErrorFromErrno(err);
    return false;
}

bool CKyrOwnedProgram::Open(const std::string& folder, const std::string& relative)
{
    Close();
    std::string path = relative;
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return Fail("it names no file", ENOENT);
    const int root = open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return Fail("its folder cannot be opened", errno);
    // Unknown, the sharing leaves the file's readers to its mode alone.
    if (!KyrSharingOf(root, m_sharing))
        m_sharing = SKyrFolderSharing();
    const int at = KyrOpenFolderBeneath(root, parent);
    int err = errno;
    close(root);
    if (at < 0)
        return Fail(err == ELOOP ? "a link or \"..\" stands on its path" : "its folder cannot be opened", err);
    // O_NONBLOCK: a pipe in its place, or a lease another process holds on it, must not hold us.
    m_fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    err = errno;
    // Kept with the name for Own's count of the file's names.
    m_folder = at;
    m_name = name;
    if (m_fd < 0) {
        if (err == ELOOP)
            return Fail("it is a link", err);
        if (err == EWOULDBLOCK)
            return Fail("another process holds a lease on it", err);
        return Fail("it cannot be opened", err);
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return Fail("its state cannot be read", errno);
    if (!S_ISREG(st.st_mode))
        return Fail("it is not a regular file", S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    m_size = static_cast<int64_t>(st.st_size);
    return true;
}

bool CKyrOwnedProgram::Own()
{
    if (m_fd < 0)
        return Fail("it is not open", EBADF);
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return Fail("its state cannot be read", errno);
    const unsigned names = CKyrNameCount().NamesOf(m_folder, m_name.c_str(), st);
    m_moreNames = names > 1;
    if (names == 0)
        return Fail("its name changed while its names were counted", ENOENT);
    if (names != 1)
        return Fail("it has more than one name (a hard link may lie outside the folder)", EMLINK);
    const uid_t uid = geteuid();
    if (st.st_uid != uid && fchown(m_fd, uid, static_cast<gid_t>(-1)) != 0)
        return Fail("it cannot be made this user's own", errno);
    // No write right but the owner's; the owning group and others keep the mode's read and run, the
    // folder's owner and those the folder is shared with get read and run by name (a new list, so
    // that no entry of the old one writes).
    const unsigned named = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? 5u : 4u;
    if (!KyrSetAccess(m_fd, st.st_mode & 0755, m_sharing.UsersBut(uid), m_sharing.m_groups, named))
        return Fail("its write rights cannot be taken", errno);
    // Nobody else can open it for writing any more; once no one holds it open for writing still (a
    // descriptor, a shared writable mapping), its bytes are fixed.
    bool held = false;
    if (!KyrWriterHoldsFile(m_fd, held))
        return Fail("whether another process holds it open for writing cannot be told", errno);
    if (held) {
        m_why = "another process holds it open for writing";
        KyrSetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    if (fstat(m_fd, &st) != 0)
        return Fail("its state cannot be read", errno);
    m_size = static_cast<int64_t>(st.st_size);
    return true;
}

bool CKyrOwnedProgram::TakeItsName()
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0)
        return Fail("its state cannot be read", m_fd < 0 ? EBADF : errno);
    SKyrScopedFd made;
    std::string why;
    if (!KyrRemakeFile(m_folder, m_name.c_str(), m_fd, st, st.st_mode & 07777, made, why)) {
        const int err = errno;
        m_why = "it cannot be made anew under its name (" + why + ")";
        KyrSetLastErrorFromErrno(err != 0 ? err : EIO);
        return false;
    }
    close(m_fd);
    m_fd = made.Take();
    m_moreNames = false;
    m_size = static_cast<int64_t>(st.st_size);
    return true;
}

bool CKyrOwnedProgram::ReadAt(int64_t offset, void* buffer, size_t size) const
{
    char* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(m_fd, out + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        if (got == 0) {
            KyrSetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

HANDLE CKyrOwnedProgram::Start(const std::vector<std::string>& arguments, const std::string& currentDirectory,
                               DWORD* processId) const
{
    return KyrCreateProcessFromFile(m_fd, arguments, currentDirectory, processId);
}

void* CKyrOwnedProgram::Load(std::string& error) const { return KyrLoadLibraryFromFile(m_fd, error); }
