#include "Platform/KyrNamedPipe.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Platform/KyrClock.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"
#include "Platform/KyrWaitableObject.h"

namespace {

const char kPipePrefix[] = "\\\\.\\pipe\\";

enum class EOp { None, Accept, Read, Write };

enum class EStep { Done, Again };

struct SPipePaths
{
    std::string dir;
    std::string file; // the socket's file name; the lock file adds ".lock"
};

// The name below the prefix, made one file name of the runtime folder.
bool PipePaths(const char* name, SPipePaths& out)
{
    size_t prefix = sizeof(kPipePrefix) - 1;
    if (name == nullptr || strncasecmp(name, kPipePrefix, prefix) != 0 || name[prefix] == '\0') {
        KyrSetLastError(ERROR_INVALID_NAME);
        return false;
    }
    out.dir = KyrRuntimeDir();
    if (out.dir.empty())
        return false;
    out.file = KyrRuntimeFileName(name + prefix, ".pipe");
    return true;
}

// Binds or connects fd to dir/file. A path too long for sockaddr_un goes through the folder's
// descriptor in /proc/self/fd, which names the same folder in a few bytes.
int BindOrConnect(int fd, const SPipePaths& paths, bool bind)
{
    std::string path = paths.dir + "/" + paths.file;
    int dirFd = -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        dirFd = open(paths.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return -1;
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + paths.file;
        if (path.size() >= sizeof(address.sun_path)) {
            close(dirFd);
            errno = ENAMETOOLONG;
            return -1;
        }
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int result;
    do {
        result = bind ? ::bind(fd, raw, sizeof(address)) : ::connect(fd, raw, sizeof(address));
    } while (result != 0 && errno == EINTR && !bind);
    int err = errno;
    if (dirFd >= 0)
        close(dirFd);
    errno = err;
    return result;
}

// The write lock on the whole lock file that a server holds for its life: an open-file-description
// lock, so that it goes with the server's descriptor (a crashed server leaves the name free) and so
// that another look at it (F_OFD_GETLK) can tell it is held without taking it.
struct flock ServerLock(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// True while a live server holds the name's lock file. Only looks: a client that asks while a
// server is being created must not hold the lock for a moment and make that creation fail.
bool ServerAlive(const SPipePaths& paths, DWORD* defaultTimeoutMs)
{
    int fd = open((paths.dir + "/" + paths.file + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock lock = ServerLock(F_WRLCK);
    bool alive = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (alive && defaultTimeoutMs != nullptr) {
        char text[16] = {};
        if (pread(fd, text, sizeof(text) - 1, 0) > 0)
            *defaultTimeoutMs = static_cast<DWORD>(strtoul(text, nullptr, 10));
    }
    close(fd);
    return alive;
}

class CPipeObject;

// The thread that completes pending operations: one epoll set for the whole process. A pending
// operation is registered under a fresh id; readiness of its descriptor makes the thread run the
// operation's next step under the pipe's lock. Lock order: a pipe's lock, then the service's.
class CPipeService
{
public:
    static CPipeService& Instance()
    {
        static auto* service = new CPipeService; // lives as long as its thread
        return *service;
    }

    // Watches fd for the pipe's pending operation; false (last error set) when that cannot be done.
    bool Watch(const std::shared_ptr<CPipeObject>& pipe, int fd, uint32_t events, uint64_t& id);
    void Forget(uint64_t id)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.erase(id);
    }

private:
    CPipeService() = default;
    static DWORD ThreadProc(void* self);
    void Run();

    std::mutex m_lock;
    int m_epoll = -1;                                      // guarded by m_lock until the thread runs
    std::map<uint64_t, std::weak_ptr<CPipeObject>> m_pending; // guarded by m_lock
    uint64_t m_nextId = 1;                                 // guarded by m_lock
};

class CPipeObject : public CKyrWaitableObject, public std::enable_shared_from_this<CPipeObject>
{
public:
    ~CPipeObject() override
    {
        HANDLE abandoned = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_op != EOp::None && m_pending) {
                CPipeService::Instance().Forget(m_pendingId);
                abandoned = m_event;
            }
            CloseLocked();
        }
        if (abandoned != nullptr)
            KyrSetEvent(abandoned);
    }

    bool IsSignaled(DWORD, double) override { return false; }

    // Runs the pending operation's next step; Again keeps it pending. Called with m_lock held.
    EStep StepLocked()
    {
        DWORD error = ERROR_SUCCESS;
        DWORD bytes = 0;
        bool finished = false;
        switch (m_op) {
        case EOp::Accept: finished = TryAcceptLocked(error); break;
        case EOp::Read: finished = TryReadLocked(m_size, bytes, error); break;
        case EOp::Write: finished = TryWriteLocked(m_writeData.data(), m_size, bytes, error); break;
        case EOp::None: return EStep::Done;
        }
        if (!finished)
            return EStep::Again;
        m_pending = false;
        m_error = error;
        m_bytes = bytes;
        return EStep::Done;
    }

    // Accepts a waiting client of this user (others are dropped); true when one was taken or the
    // accept failed for good.
    bool TryAcceptLocked(DWORD& error)
    {
        for (;;) {
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                    return false;
                error = KyrWin32FromErrno(errno);
                return true;
            }
            ucred peer = {};
            socklen_t length = sizeof(peer);
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != geteuid()) {
                close(fd);
                continue;
            }
            m_connFd = fd;
            // One instance: no further clients are queued behind this one.
            close(m_listenFd);
            m_listenFd = -1;
            unlink(m_socketPath.c_str());
            m_socketPath.clear();
            error = ERROR_SUCCESS;
            return true;
        }
    }

    // Takes the next message (or the rest of one) into m_readData; the caller's buffer gets it only
    // in the caller's own call (DeliverLocked).
    bool TryReadLocked(DWORD size, DWORD& bytes, DWORD& error)
    {
        bytes = 0;
        if (!m_rest.empty()) {
            bytes = static_cast<DWORD>(std::min<size_t>(size, m_rest.size()));
            m_readData.assign(m_rest, 0, bytes);
            m_rest.erase(0, bytes);
            error = m_rest.empty() ? ERROR_SUCCESS : ERROR_MORE_DATA;
            return true;
        }
        // The next message's whole length, without taking it.
        ssize_t length = recv(m_connFd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            error = errno == ECONNRESET ? ERROR_BROKEN_PIPE : KyrWin32FromErrno(errno);
            return true;
        }
        if (length == 0) { // no empty messages are sent, so this is the other end leaving
            error = ERROR_BROKEN_PIPE;
            return true;
        }
        std::string message(static_cast<size_t>(length), '\0');
        ssize_t got = recv(m_connFd, message.data(), message.size(), MSG_DONTWAIT);
        if (got < 0) {
            error = KyrWin32FromErrno(errno);
            return true;
        }
        message.resize(static_cast<size_t>(got));
        bytes = static_cast<DWORD>(std::min<size_t>(size, message.size()));
        m_readData.assign(message, 0, bytes);
        m_rest = message.substr(bytes);
        error = m_rest.empty() ? ERROR_SUCCESS : ERROR_MORE_DATA;
        return true;
    }

    bool TryWriteLocked(const void* data, DWORD size, DWORD& bytes, DWORD& error)
    {
        bytes = 0;
        if (size == 0) {
            error = ERROR_SUCCESS;
            return true;
        }
        ssize_t sent = send(m_connFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return false;
            error = (errno == EPIPE || errno == ECONNRESET) ? ERROR_NO_DATA : KyrWin32FromErrno(errno);
            return true;
        }
        bytes = static_cast<DWORD>(sent);
        error = ERROR_SUCCESS;
        return true;
    }

    void CloseLocked()
    {
        if (m_listenFd >= 0)
            close(m_listenFd);
        if (m_connFd >= 0)
            close(m_connFd);
        if (!m_socketPath.empty())
            unlink(m_socketPath.c_str());
        if (m_lockFd >= 0)
            close(m_lockFd); // the lock file stays: a later server locks the same file
        m_listenFd = m_connFd = m_lockFd = -1;
    }

    // Starts an operation: it completes at once (true or false with its error), or, with a record,
    // is left pending (false, ERROR_IO_PENDING), or, without one, blocks.
    bool Start(EOp op, void* readBuffer, const void* writeData, DWORD size, DWORD* transferred,
               OVERLAPPED* overlapped)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_pending) {
            KyrSetLastError(ERROR_BUSY);
            return false;
        }
        if (op == EOp::Accept) {
            if (m_connFd >= 0 || m_listenFd < 0) {
                KyrSetLastError(m_connFd >= 0 ? ERROR_PIPE_CONNECTED : ERROR_INVALID_HANDLE);
                return false;
            }
        } else if (m_connFd < 0) {
            KyrSetLastError(m_listenFd >= 0 ? ERROR_PIPE_LISTENING : ERROR_INVALID_HANDLE);
            return false;
        }
        m_op = op;
        m_readBuffer = readBuffer;
        m_readData.clear();
        m_size = size;
        m_writeData.clear();
        if (writeData != nullptr)
            m_writeData.assign(static_cast<const char*>(writeData), size);
        m_overlapped = overlapped;
        m_event = overlapped != nullptr ? overlapped->hEvent : nullptr;
        m_pending = true;
        if (m_event != nullptr)
            KyrResetEvent(m_event);
        if (op == EOp::Accept && TryAcceptLocked(m_error)) {
            // A client that came before this call: taken now and reported as "already connected";
            // the operation's result (KyrGetOverlappedResult) is success.
            m_pending = false;
            m_bytes = 0;
            KyrSetLastError(m_error == ERROR_SUCCESS ? ERROR_PIPE_CONNECTED : m_error);
            return false;
        }
        for (;;) {
            if (StepLocked() == EStep::Done)
                return FinishAtOnce(transferred);
            if (overlapped != nullptr)
                break;
            int fd = op == EOp::Accept ? m_listenFd : m_connFd;
            pollfd wait = {fd, static_cast<short>(op == EOp::Write ? POLLOUT : POLLIN), 0};
            guard.unlock();
            poll(&wait, 1, -1);
            guard.lock();
        }
        int fd = op == EOp::Accept ? m_listenFd : m_connFd;
        uint32_t events = (op == EOp::Write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
        if (!CPipeService::Instance().Watch(shared_from_this(), fd, events, m_pendingId)) {
            m_pending = false;
            return false;
        }
        KyrSetLastError(ERROR_IO_PENDING);
        return false;
    }

    // Copies a finished read's bytes into the buffer the read was started with, once. Runs only in
    // the calls of the thread that started the read (Start, Result), never on the service thread: a
    // caller that gives up on a pending read may let its buffer go.
    void DeliverLocked()
    {
        if (m_op == EOp::Read && m_readBuffer != nullptr && !m_readData.empty())
            memcpy(m_readBuffer, m_readData.data(), m_readData.size());
        m_readBuffer = nullptr;
        m_readData.clear();
    }

    bool FinishAtOnce(DWORD* transferred)
    {
        DeliverLocked();
        if (transferred != nullptr)
            *transferred = m_bytes;
        if (m_event != nullptr)
            KyrSetEvent(m_event);
        if (m_error != ERROR_SUCCESS) {
            KyrSetLastError(m_error);
            return false;
        }
        return true;
    }

    bool Result(OVERLAPPED* overlapped, DWORD* transferred, bool wait)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        if (overlapped == nullptr || overlapped != m_overlapped || m_op == EOp::None) {
            KyrSetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        while (m_pending) {
            if (!wait || m_event == nullptr) {
                KyrSetLastError(ERROR_IO_INCOMPLETE);
                return false;
            }
            HANDLE event = m_event;
            guard.unlock();
            KyrWaitForSingleObject(event, INFINITE);
            guard.lock();
        }
        DeliverLocked();
        if (transferred != nullptr)
            *transferred = m_bytes;
        if (m_error != ERROR_SUCCESS) {
            KyrSetLastError(m_error);
            return false;
        }
        return true;
    }

    std::mutex m_lock;
    // Guarded by m_lock.
    int m_listenFd = -1;
    int m_connFd = -1;
    int m_lockFd = -1;
    std::string m_socketPath; // while the server's socket file is ours to remove
    std::string m_rest;       // the unread rest of a message read in parts
    EOp m_op = EOp::None;     // the latest operation; m_pending while it runs
    bool m_pending = false;
    uint64_t m_pendingId = 0;
    OVERLAPPED* m_overlapped = nullptr;
    HANDLE m_event = nullptr;
    void* m_readBuffer = nullptr; // written only by DeliverLocked
    std::string m_readData;       // a finished read's bytes until they are delivered
    std::string m_writeData; // a copy: the caller's buffer may go before a pending write ends
    DWORD m_size = 0;
    DWORD m_error = ERROR_SUCCESS;
    DWORD m_bytes = 0;
};

bool CPipeService::Watch(const std::shared_ptr<CPipeObject>& pipe, int fd, uint32_t events, uint64_t& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_epoll < 0) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0) {
            KyrSetLastErrorFromErrno(errno);
            return false;
        }
        DWORD threadId = 0;
        if (KyrCreateThread(&CPipeService::ThreadProc, this, false, &threadId) == nullptr) {
            close(m_epoll);
            m_epoll = -1;
            return false;
        }
    }
    id = m_nextId++;
    epoll_event event = {};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    // The descriptor is new to the set, or was last armed for an operation that has ended.
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    m_pending[id] = pipe;
    return true;
}

DWORD CPipeService::ThreadProc(void* self)
{
    KyrSetCurrentThreadName("KyrPipeService");
    static_cast<CPipeService*>(self)->Run();
    return 0;
}

void CPipeService::Run()
{
    int epoll;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        epoll = m_epoll;
    }
    epoll_event events[16];
    for (;;) {
        int count = epoll_wait(epoll, events, 16, -1);
        for (int i = 0; i < count; ++i) {
            uint64_t id = events[i].data.u64;
            std::shared_ptr<CPipeObject> pipe;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                auto it = m_pending.find(id);
                if (it == m_pending.end())
                    continue;
                pipe = it->second.lock();
                if (!pipe) {
                    m_pending.erase(it);
                    continue;
                }
            }
            HANDLE signal = nullptr;
            {
                std::lock_guard<std::mutex> guard(pipe->m_lock);
                if (!pipe->m_pending || pipe->m_pendingId != id)
                    continue;
                if (pipe->StepLocked() == EStep::Done) {
                    Forget(id);
                    signal = pipe->m_event;
                } else {
                    int fd = pipe->m_op == EOp::Accept ? pipe->m_listenFd : pipe->m_connFd;
                    epoll_event again = {};
                    again.events = (pipe->m_op == EOp::Write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
                    again.data.u64 = id;
                    epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &again);
                }
            }
            if (signal != nullptr)
                KyrSetEvent(signal);
        }
    }
}

std::shared_ptr<CPipeObject> LookupPipe(HANDLE handle)
{
    auto pipe = KyrLookupWaitableAs<CPipeObject>(handle);
    if (!pipe)
        KyrSetLastError(ERROR_INVALID_HANDLE);
    return pipe;
}

} // namespace

HANDLE KyrCreateNamedPipe(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                          DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeoutMs)
{
    SPipePaths paths;
    if (!PipePaths(name, paths))
        return INVALID_HANDLE_VALUE;
    if ((pipeMode & PIPE_TYPE_MESSAGE) == 0) {
        KyrSetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto pipe = std::make_shared<CPipeObject>();
    std::string base = paths.dir + "/" + paths.file;
    pipe->m_lockFd = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (pipe->m_lockFd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct flock lock = ServerLock(F_WRLCK);
    if (fcntl(pipe->m_lockFd, F_OFD_SETLK, &lock) != 0) {
        bool taken = errno == EAGAIN || errno == EACCES;
        KyrSetLastError(!taken ? KyrWin32FromErrno(errno)
                               : (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    std::string timeout = std::to_string(defaultTimeoutMs) + "\n";
    if (ftruncate(pipe->m_lockFd, 0) != 0 || pwrite(pipe->m_lockFd, timeout.data(), timeout.size(), 0) < 0) {
        KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    unlink(base.c_str()); // a socket file left by a server that died
    pipe->m_listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pipe->m_listenFd < 0 || BindOrConnect(pipe->m_listenFd, paths, true) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    pipe->m_socketPath = base;
    if (listen(pipe->m_listenFd, 4) != 0) {
        KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    return KyrRegisterWaitable(pipe);
}

bool KyrConnectNamedPipe(HANDLE handle, OVERLAPPED* overlapped)
{
    auto pipe = LookupPipe(handle);
    return pipe && pipe->Start(EOp::Accept, nullptr, nullptr, 0, nullptr, overlapped);
}

HANDLE KyrOpenPipeClient(const char* name)
{
    SPipePaths paths;
    if (!PipePaths(name, paths))
        return INVALID_HANDLE_VALUE;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (BindOrConnect(fd, paths, false) != 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED)
            KyrSetLastError(ServerAlive(paths, nullptr) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
        else
            KyrSetLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto pipe = std::make_shared<CPipeObject>();
    pipe->m_connFd = fd;
    return KyrRegisterWaitable(pipe);
}

bool KyrWaitNamedPipe(const char* name, DWORD timeoutMs)
{
    SPipePaths paths;
    if (!PipePaths(name, paths))
        return false;
    DWORD defaultTimeout = 0;
    if (!ServerAlive(paths, &defaultTimeout)) {
        KyrSetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (timeoutMs == NMPWAIT_USE_DEFAULT_WAIT)
        timeoutMs = defaultTimeout;
    double deadline = KyrMonotonicSeconds() + (timeoutMs == NMPWAIT_WAIT_FOREVER ? 1e10 : timeoutMs / 1000.0);
    std::string socketPath = paths.dir + "/" + paths.file;
    for (;;) {
        if (access(socketPath.c_str(), F_OK) == 0)
            return true;
        if (!ServerAlive(paths, nullptr)) {
            KyrSetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        if (KyrMonotonicSeconds() >= deadline) {
            KyrSetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        KyrSleepMs(10);
    }
}

bool KyrReadPipe(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped)
{
    auto pipe = LookupPipe(handle);
    if (pipe && buffer == nullptr && size != 0) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return pipe && pipe->Start(EOp::Read, buffer, nullptr, size, read, overlapped);
}

bool KyrWritePipe(HANDLE handle, const void* data, DWORD size, DWORD* written, OVERLAPPED* overlapped)
{
    auto pipe = LookupPipe(handle);
    if (pipe && ((data == nullptr && size != 0) || size > KYR_PIPE_MAX_MESSAGE)) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return pipe && pipe->Start(EOp::Write, nullptr, data, size, written, overlapped);
}

bool KyrGetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, bool wait)
{
    auto pipe = LookupPipe(handle);
    return pipe && pipe->Result(overlapped, transferred, wait);
}
