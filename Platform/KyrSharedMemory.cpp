#include "Platform/KyrSharedMemory.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrWaitable.h"
#include "Platform/KyrWaitableObject.h"

namespace {

constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr int kCreateAttempts = 5;

// Open-file-description locks on the first byte of the mapping's file: shared for every holder,
// exclusive while a creator replaces a stale block. They belong to the descriptor, so two holders
// in one process are counted apart, and a shared lock turns exclusive without a gap.
bool TryLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool WaitLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

class CMappingObject : public CKyrWaitableObject
{
public:
    CMappingObject(int fd, bool writable) : m_fd(fd), m_writable(writable) {}
    ~CMappingObject() override
    {
        // The last holder empties the file, as the system drops a mapping with its last handle; the
        // file itself stays, so that every later holder locks the same one.
        if (TryLock(m_fd, F_WRLCK))
            (void)ftruncate(m_fd, 0);
        close(m_fd);
    }
    bool IsSignaled(DWORD, double) override { return false; }

    const int m_fd;
    const bool m_writable;
};

struct SView
{
    size_t bytes;
    std::shared_ptr<CMappingObject> mapping; // a view keeps its mapping alive
};

std::mutex& ViewLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<const void*, SView>& Views()
{
    static auto* views = new std::map<const void*, SView>;
    return *views;
}

// The mapping's file in the runtime folder, which only this user can enter: no other user can
// make, hold or read a name of it.
bool MappingPath(const char* name, std::string& path)
{
    if (name == nullptr || *name == '\0') {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string dir = KyrRuntimeDir();
    if (dir.empty())
        return false;
    path = dir + "/" + KyrRuntimeFileName(name, ".shm");
    return true;
}

// Opens the mapping's file (read and write: the locks need it), a regular file of this user.
int OpenMappingFile(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | flags, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

off_t SizeOf(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : -1;
}

HANDLE Register(int fd, bool writable)
{
    return KyrRegisterWaitable(std::make_shared<CMappingObject>(fd, writable));
}

} // namespace

HANDLE KyrCreateFileMapping(const char* name, DWORD size)
{
    std::string path;
    if (!MappingPath(name, path))
        return nullptr;
    if (size == 0) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int fd = OpenMappingFile(path, O_CREAT);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (TryLock(fd, F_WRLCK)) {
            // Nobody holds the name: whatever the file holds is stale. Build a fresh, zeroed block
            // while holding the lock exclusively, then share it.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                const int err = errno;
                (void)ftruncate(fd, 0);
                close(fd);
                KyrSetLastErrorFromErrno(err);
                return nullptr;
            }
            TryLock(fd, F_RDLCK); // a lock held exclusively turns shared at once
            HANDLE handle = Register(fd, true);
            KyrSetLastError(ERROR_SUCCESS);
            return handle;
        }
        // Held by others: join them. Their creator may still be building the block; the shared
        // lock waits for that.
        if (!WaitLock(fd, F_RDLCK))
            break;
        if (SizeOf(fd) > 0) {
            HANDLE handle = Register(fd, true);
            KyrSetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        // The creator died before its block existed, or the last holder has just left: start again.
        struct flock unlock = {};
        unlock.l_type = F_UNLCK;
        unlock.l_whence = SEEK_SET;
        unlock.l_len = 1;
        fcntl(fd, F_OFD_SETLK, &unlock);
        errno = ENOENT;
    }
    const int err = errno;
    close(fd);
    KyrSetLastErrorFromErrno(err);
    return nullptr;
}

HANDLE KyrOpenFileMapping(DWORD access, const char* name)
{
    std::string path;
    if (!MappingPath(name, path))
        return nullptr;
    const int fd = OpenMappingFile(path, 0);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    if (TryLock(fd, F_WRLCK)) {
        // Nobody holds it: a block left by a crashed holder does not count as existing.
        (void)ftruncate(fd, 0);
        close(fd);
        KyrSetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const bool joined = WaitLock(fd, F_RDLCK);
    const int err = errno;
    if (!joined || SizeOf(fd) <= 0) {
        // A block whose creator died before it was sized does not exist either.
        close(fd);
        KyrSetLastError(joined ? ERROR_FILE_NOT_FOUND : KyrWin32FromErrno(err));
        return nullptr;
    }
    return Register(fd, (access & FILE_MAP_WRITE) != 0);
}

void* KyrMapViewOfFile(HANDLE mapping, DWORD access, size_t bytes)
{
    auto object = KyrLookupWaitableAs<CMappingObject>(mapping);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !object->m_writable) {
        KyrSetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat st;
    if (fstat(object->m_fd, &st) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    // A view reaches no further than the block: a page beyond the file's end would fault when read.
    const size_t size = static_cast<size_t>(st.st_size);
    if (bytes == 0)
        bytes = size;
    if (bytes == 0 || bytes > size) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int protection = PROT_READ | (write ? PROT_WRITE : 0) | ((access & FILE_MAP_EXECUTE) != 0 ? PROT_EXEC : 0);
    void* view = mmap(nullptr, bytes, protection, MAP_SHARED, object->m_fd, 0);
    if (view == MAP_FAILED) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(ViewLock());
    Views()[view] = SView{bytes, std::move(object)};
    return view;
}

bool KyrUnmapViewOfFile(const void* view)
{
    SView entry;
    {
        std::lock_guard<std::mutex> guard(ViewLock());
        auto it = Views().find(view);
        if (it == Views().end()) {
            KyrSetLastError(ERROR_INVALID_ADDRESS);
            return false;
        }
        entry = std::move(it->second);
        Views().erase(it);
    }
    if (munmap(const_cast<void*>(view), entry.bytes) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}
