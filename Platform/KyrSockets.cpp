/*
 * Offers Winsock-style socket calls on top of POSIX sockets. Each descriptor gets a state object
 * in a process-wide table, and callers hold only its numeric id. Calls that cannot block work
 * under the socket's lock, while calls that may block borrow the descriptor through a counted
 * guard and run without the lock, so a close can interrupt them. Sockets that need readiness
 * reports are added to an edge-triggered epoll set, whose threads finish pending connects and
 * drive the completion port's queued sends and receives. Failures are stored as the last error,
 * translated from errno where the system reported them.
 */
#include "Platform/KyrSockets.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/epoll.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrProcess.h"
#include "Platform/KyrSocketTable.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"

namespace {

// ---- the table ----

// Lives for the whole process (the reactor thread and late closes may use it while statics are
// destroyed), so it is never destroyed.
struct STable
{
    // Guards the map and the id counter, not the states themselves. Code here lets go of it before
    // taking a socket's lock, so the two are not nested.
    std::mutex lock;
    std::map<SOCKET, std::shared_ptr<SKyrSocketState>> sockets;
    // Ids count up in steps of four (0x100, 0x104, 0x108) and are independent of descriptor
    // numbers. When the system reuses a descriptor, the new socket still gets a new id, so a stale
    // id does not reach it.
    SOCKET next = 0x100;
};

STable& Table()
{
    static STable* table = new STable;
    return *table;
}

// Takes over the descriptor: from here on it is closed through KyrCloseSocket or the last
// CDescriptorUse. The id is written before the state enters the map, so no lookup can see a state
// without one.
SOCKET Register(int fd)
{
    auto state = std::make_shared<SKyrSocketState>(fd);
    STable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    state->id = table.next;
    table.next += 4;
    table.sockets.emplace(state->id, state);
    return state->id;
}

// Finding and erasing happen under one lock, so of two threads closing the same id only one
// receives the state; the other gets null.
std::shared_ptr<SKyrSocketState> Unregister(SOCKET s)
{
    STable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.sockets.find(s);
    if (it == table.sockets.end())
        return nullptr;
    auto state = it->second;
    table.sockets.erase(it);
    return state;
}

// Returns SOCKET_ERROR so that int-returning calls can end with it in one statement. Calls that
// return a SOCKET or a bool use it only to set the last error and then return their own failure
// value.
int Fail(DWORD code)
{
    KyrSetLastError(code);
    return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(KyrWsaFromErrno(err)); }

// ---- the reactor ----

constexpr int kReactorThreads = 2;

class CReactor
{
public:
    CReactor()
    {
        // The set must exist before the first thread starts, because Loop reads m_epoll without a
        // lock. The threads get this object as their parameter and so need not wait for the static
        // in Reactor() to be initialised.
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return;
        // Several threads wait on the one set, so the sockets' I/O runs in parallel; a socket's own
        // operations stay in order because each thread works on a socket under the socket's lock.
        int started = 0;
        for (int i = 0; i < kReactorThreads; ++i) {
            DWORD id = 0;
            HANDLE thread = KyrCreateThread(&CReactor::ThreadProc, this, false, &id);
            if (thread == nullptr)
                continue;
            // The threads serve the process until it ends; nothing waits for them.
            KyrCloseHandle(thread);
            ++started;
        }
        // One running thread is enough to serve all sockets. With none, the set is given up, and
        // the negative m_epoll makes each later Add fail with WSAENOBUFS rather than accept
        // sockets nobody would watch.
        if (started == 0) {
            close(m_epoll);
            m_epoll = -1;
        }
    }

    bool Add(SKyrSocketState& state)
    {
        if (m_epoll < 0) {
            KyrSetLastError(WSAENOBUFS);
            return false;
        }
        epoll_event event{};
        // Edge-triggered: readiness is reported when it changes, not for as long as it lasts, so
        // whoever handles an event must work until the descriptor would block. Adding a socket
        // that is already ready still yields a first event.
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        // The event carries the id rather than a pointer, so an event fetched just before a close
        // leads to a failed lookup and not to a freed state.
        event.data.u64 = static_cast<uint64_t>(state.id);
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, state.fd, &event) != 0) {
            FailErrno(errno);
            return false;
        }
        return true;
    }

    // Needs the descriptor still open, so it has to come before close().
    void Remove(SKyrSocketState& state) { epoll_ctl(m_epoll, EPOLL_CTL_DEL, state.fd, nullptr); }

private:
    static DWORD ThreadProc(void* param)
    {
        KyrSetCurrentThreadName("KyrSockReactor");
        static_cast<CReactor*>(param)->Loop();
        return 0;
    }

    void Loop()
    {
        epoll_event events[64];
        for (;;) {
            int count = epoll_wait(m_epoll, events, 64, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int i = 0; i < count; ++i)
                Dispatch(static_cast<SOCKET>(events[i].data.u64), events[i].events);
        }
    }

    // Handles one readiness report on a reactor thread. The shared pointer taken from the table
    // keeps the state, and the mutex inside it, alive until the guard declared after it has been
    // released, even if the socket is closed meanwhile.
    static void Dispatch(SOCKET s, uint32_t ready)
    {
        std::shared_ptr<SKyrSocketState> state;
        {
            STable& table = Table();
            std::lock_guard<std::mutex> guard(table.lock);
            auto it = table.sockets.find(s);
            if (it == table.sockets.end())
                return;
            state = it->second;
        }
        std::lock_guard<std::mutex> guard(state->lock);
        // A close can slip in between the table lookup and this lock; its descriptor may already
        // be gone.
        if (state->closed)
            return;
        const uint32_t failed = EPOLLERR | EPOLLHUP;
        if (state->connectInProgress && (ready & (EPOLLOUT | failed)) != 0) {
            // SO_ERROR gives the outcome of the asynchronous connect, 0 for success, and reading
            // it clears it. It is therefore kept in connectErrno, where KyrWSAEnumNetworkEvents
            // picks it up later.
            int err = 0;
            socklen_t length = sizeof(err);
            if (getsockopt(state->fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
                err = errno;
            // Cleared so that later write readiness on the connected socket is not recorded as a
            // second connect.
            state->connectInProgress = false;
            state->connectErrno = err;
            if ((state->selectMask & FD_CONNECT) != 0) {
                state->recordedEvents |= FD_CONNECT;
                if (state->selectEvent != nullptr)
                    KyrSetEvent(state->selectEvent);
            }
        }
        if (!state->port)
            return;
        // An error or hang-up runs both directions, since pending receives as well as pending
        // sends have to learn of it. A peer that only stops sending (EPOLLRDHUP) concerns the
        // receives alone.
        if ((ready & (EPOLLIN | EPOLLRDHUP | failed)) != 0)
            KyrRunReceivesLocked(*state);
        if ((ready & (EPOLLOUT | failed)) != 0)
            KyrRunSendsLocked(*state);
    }

    int m_epoll = -1;
};

// Built when the first socket needs polling, so a process that makes only plain blocking calls
// starts no reactor threads. Like the table it is not destroyed, because its threads run until the
// process ends.
CReactor& Reactor()
{
    static CReactor* reactor = new CReactor;
    return *reactor;
}

// A call that uses the descriptor outside the socket's lock (it may block). While it runs, a close only
// shuts the descriptor down; the last such call closes it, so its number is never reused under it.
class CDescriptorUse
{
public:
    explicit CDescriptorUse(SOCKET s) : m_state(KyrLookupSocket(s))
    {
        if (!m_state)
            return;
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->closed) {
            KyrSetLastError(WSAENOTSOCK);
            m_state = nullptr;
            return;
        }
        // The count and the copied descriptor are taken under one lock, so a close either happened
        // earlier and was seen above, or finds busy above zero and leaves the descriptor open. The
        // non-blocking flag is a snapshot: event selection made during the call does not affect
        // it.
        ++m_state->busy;
        m_fd = m_state->fd;
        m_nonBlocking = m_state->nonBlocking;
    }
    ~CDescriptorUse()
    {
        if (!m_state)
            return;
        std::lock_guard<std::mutex> guard(m_state->lock);
        // With two calls blocked when the socket is closed, the first to return lowers busy from 2
        // to 1 and leaves the descriptor alone; the second reaches 0 and closes it.
        if (--m_state->busy == 0 && m_state->closed && m_state->fd >= 0) {
            close(m_state->fd);
            m_state->fd = -1;
        }
    }
    CDescriptorUse(const CDescriptorUse&) = delete;
    CDescriptorUse& operator=(const CDescriptorUse&) = delete;

    bool Ok() const { return m_state != nullptr; }
    int Fd() const { return m_fd; }
    bool NonBlocking() const { return m_nonBlocking; }
    // Whether the socket was closed while the call ran.
    bool ClosedMeanwhile()
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        return m_state->closed;
    }

private:
    std::shared_ptr<SKyrSocketState> m_state;
    int m_fd = -1;
    bool m_nonBlocking = false;
};

std::atomic<int> g_startups{0};

} // namespace

// Counts the descriptor numbers above this socket's own and below the process limit: with a limit
// of 1024 and descriptor 10 that is 1013. The result is 0 when the descriptor is at or beyond the
// limit, and -1 when the socket is not open.
int KyrSocketDescriptorsLeft(SOCKET s)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return -1;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        fd = state->closed ? -1 : state->fd;
    }
    if (fd < 0)
        return -1;
    const int limit = KyrGetDescriptorLimit();
    return limit > fd ? limit - fd - 1 : 0;
}

std::shared_ptr<SKyrSocketState> KyrLookupSocket(SOCKET s)
{
    STable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.sockets.find(s);
    if (it == table.sockets.end()) {
        KyrSetLastError(WSAENOTSOCK);
        return nullptr;
    }
    return it->second;
}

// The polled flag makes repeated calls harmless, as epoll refuses to add a descriptor twice. It is
// set only after success, so a failed attempt can be repeated.
bool KyrPollSocketLocked(SKyrSocketState& state)
{
    if (state.polled)
        return true;
    if (!Reactor().Add(state))
        return false;
    state.polled = true;
    return true;
}

int KyrWSAStartup(uint16_t version, WSADATA* data)
{
    // The major version is in the low byte and the minor in the high byte. 0x0202 passes, while
    // 0x0102 (2.1) and 0x0101 (1.1) are refused. The error code is also the return value, not
    // SOCKET_ERROR.
    if ((version & 0xff) < 2 || ((version & 0xff) == 2 && (version >> 8) < 2)) {
        KyrSetLastError(WSAVERNOTSUPPORTED);
        return static_cast<int>(WSAVERNOTSUPPORTED);
    }
    if (data != nullptr) {
        memset(data, 0, sizeof(*data));
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
        snprintf(data->szDescription, sizeof(data->szDescription), "POSIX sockets");
        snprintf(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
    }
    g_startups.fetch_add(1);
    return 0;
}

int KyrWSACleanup()
{
    int count = g_startups.load();
    // A plain decrement could take the count below zero when two threads clean up at once. A
    // failed exchange reloads count, so the loop stops as soon as another thread has brought it to
    // zero.
    while (count > 0) {
        if (g_startups.compare_exchange_weak(count, count - 1))
            return 0;
    }
    return Fail(WSANOTINITIALISED);
}

DWORD KyrWSAGetLastError() { return KyrGetLastError(); }

void KyrWSASetLastError(DWORD code) { KyrSetLastError(code); }

SOCKET KyrWSASocket(int family, int type, int protocol, bool overlapped)
{
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailErrno(errno);
        return INVALID_SOCKET;
    }
    return Register(fd);
}

int KyrBind(SOCKET s, const sockaddr* address, int length)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    // Winsock binds a port whose old connections still linger; here that takes SO_REUSEADDR, which (unlike
    // Winsock's option of the same name) never lets two sockets listen on one port.
    int reuse = 1;
    setsockopt(state->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (bind(state->fd, address, static_cast<socklen_t>(length)) != 0)
        return FailErrno(errno);
    return 0;
}

int KyrListen(SOCKET s, int backlog)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    if (listen(state->fd, backlog) != 0)
        return FailErrno(errno);
    return 0;
}

SOCKET KyrWSAAccept(SOCKET s, sockaddr* address, int* length)
{
    CDescriptorUse use(s);
    if (!use.Ok())
        return INVALID_SOCKET;
    for (;;) {
        socklen_t size = length != nullptr ? static_cast<socklen_t>(*length) : 0;
        // Accepted sockets do not inherit O_NONBLOCK from the listener on Linux, which matches the
        // fresh state from Register: blocking, and with no event selected.
        int fd = accept4(use.Fd(), address, length != nullptr ? &size : nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (length != nullptr)
                *length = static_cast<int>(size);
            return Register(fd);
        }
        // Saved first, because taking the lock in ClosedMeanwhile may change errno. The close is
        // tested before the error is translated, since the shutdown that wakes a blocked accept
        // makes it fail with an unrelated code.
        int err = errno;
        if (use.ClosedMeanwhile()) {
            Fail(WSAEINTR);
            return INVALID_SOCKET;
        }
        if (err == EINTR)
            continue;
        FailErrno(err);
        return INVALID_SOCKET;
    }
}

// A non-blocking connect stays under the socket's lock throughout. A blocking one must first
// release it, or a close could not get in to interrupt the wait.
int KyrConnect(SOCKET s, const sockaddr* address, int length)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (state->nonBlocking) {
            // Non-blocking: the outcome is reported through the selected event.
            if (connect(state->fd, address, static_cast<socklen_t>(length)) == 0) {
                // An immediate success is recorded here, because Dispatch reports a connect only
                // while connectInProgress is set. The event is not null at this point:
                // KyrWSAEventSelect refuses a mask without one.
                state->connectErrno = 0;
                if ((state->selectMask & FD_CONNECT) != 0) {
                    state->recordedEvents |= FD_CONNECT;
                    KyrSetEvent(state->selectEvent);
                }
                return 0;
            }
            int err = errno;
            if (err != EINPROGRESS)
                return FailErrno(err);
            // The lock is still held, so a reactor thread that sees the connect finish at once
            // waits in Dispatch until this call has set everything up.
            state->connectInProgress = true;
            if (!KyrPollSocketLocked(*state))
                return SOCKET_ERROR;
            return Fail(WSAEWOULDBLOCK);
        }
    }
    CDescriptorUse use(s);
    if (!use.Ok())
        return SOCKET_ERROR;
    if (connect(use.Fd(), address, static_cast<socklen_t>(length)) == 0)
        return 0;
    int err = errno;
    if (use.ClosedMeanwhile())
        return Fail(WSAEINTR);
    return FailErrno(err);
}

// Replaces any earlier selection and drops events not yet fetched. An empty mask removes the event
// but leaves the socket non-blocking, as in Winsock.
int KyrWSAEventSelect(SOCKET s, HANDLE event, long networkEvents)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    if (networkEvents != 0 && event == nullptr)
        return Fail(WSAEINVAL);
    int flags = fcntl(state->fd, F_GETFL);
    if (flags < 0 || fcntl(state->fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return FailErrno(errno);
    state->nonBlocking = true;
    state->selectEvent = networkEvents != 0 ? event : nullptr;
    state->selectMask = networkEvents;
    state->recordedEvents = 0;
    return 0;
}

int KyrWSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* events)
{
    if (events == nullptr)
        return Fail(WSAEFAULT);
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    memset(events, 0, sizeof(*events));
    events->lNetworkEvents = state->recordedEvents;
    if ((state->recordedEvents & FD_CONNECT) != 0)
        events->iErrorCode[FD_CONNECT_BIT] = static_cast<int>(KyrWsaFromErrno(state->connectErrno));
    // Each recorded event is reported once. The event object is reset under the same lock that
    // Dispatch holds while recording and signalling; resetting it after the unlock could wipe out
    // the signal for a newer event.
    state->recordedEvents = 0;
    if (event != nullptr)
        KyrResetEvent(event);
    return 0;
}

// Level, name and value go to the system unchanged, so callers must use the platform's own
// constants and value layouts.
int KyrSetSockOpt(SOCKET s, int level, int name, const void* value, int length)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    if (setsockopt(state->fd, level, name, value, static_cast<socklen_t>(length)) != 0)
        return FailErrno(errno);
    return 0;
}

int KyrSend(SOCKET s, const char* data, int size, int flags)
{
    CDescriptorUse use(s);
    if (!use.Ok())
        return SOCKET_ERROR;
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default.
    int systemFlags = MSG_NOSIGNAL | (use.NonBlocking() ? MSG_DONTWAIT : 0) | flags;
    for (;;) {
        // A negative size is sent as 0; cast directly to size_t it would become an enormous
        // length. The result may be smaller than size, and the caller has to send the rest.
        ssize_t sent = send(use.Fd(), data, static_cast<size_t>(size < 0 ? 0 : size), systemFlags);
        if (sent >= 0)
            return static_cast<int>(sent);
        int err = errno;
        if (use.ClosedMeanwhile())
            return Fail(WSAEINTR);
        if (err != EINTR)
            return FailErrno(err);
    }
}

int KyrRecv(SOCKET s, char* buffer, int size, int flags)
{
    CDescriptorUse use(s);
    if (!use.Ok())
        return SOCKET_ERROR;
    int systemFlags = (use.NonBlocking() ? MSG_DONTWAIT : 0) | flags;
    for (;;) {
        ssize_t received = recv(use.Fd(), buffer, static_cast<size_t>(size < 0 ? 0 : size), systemFlags);
        if (received >= 0)
            return static_cast<int>(received);
        int err = errno;
        if (use.ClosedMeanwhile())
            return Fail(WSAEINTR);
        if (err != EINTR)
            return FailErrno(err);
    }
}

int KyrShutdown(SOCKET s, int how)
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    std::lock_guard<std::mutex> guard(state->lock);
    // Any value other than SD_RECEIVE and SD_SEND shuts down both directions.
    int systemHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (shutdown(state->fd, systemHow) != 0)
        return FailErrno(errno);
    return 0;
}

int KyrCloseSocket(SOCKET s)
{
    // Leaving the table comes first, so new calls no longer find the socket; those that already
    // hold the state see the closed flag once they get its lock.
    auto state = Unregister(s);
    if (!state)
        return Fail(WSAENOTSOCK);
    std::lock_guard<std::mutex> guard(state->lock);
    state->closed = true;
    if (state->polled) {
        // Explicit removal matters when a call is still busy: the descriptor then stays open, and
        // epoll would go on reporting it.
        Reactor().Remove(*state);
        state->polled = false;
    }
    // Pending operations are aborted while the state still refers to its port; only then is the
    // reference dropped.
    KyrAbortOperationsLocked(*state);
    state->port = nullptr;
    state->selectEvent = nullptr;
    if (state->busy > 0) {
        // Wakes the blocked call; it closes the descriptor when it returns.
        shutdown(state->fd, SHUT_RDWR);
    } else {
        close(state->fd);
        state->fd = -1;
    }
    return 0;
}

namespace {

// getsockname and getpeername share their checks and their size handling.
int QueryName(SOCKET s, sockaddr* address, int* length, int (*query)(int, sockaddr*, socklen_t*))
{
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    if (length == nullptr)
        return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> guard(state->lock);
    // On entry *length is the capacity of the address buffer, on success the size of the address.
    // A longer address is cut to fit, and the larger size returned shows that.
    socklen_t size = static_cast<socklen_t>(*length);
    if (query(state->fd, address, &size) != 0)
        return FailErrno(errno);
    *length = static_cast<int>(size);
    return 0;
}

} // namespace

int KyrGetSockName(SOCKET s, sockaddr* address, int* length) { return QueryName(s, address, length, getsockname); }

int KyrGetPeerName(SOCKET s, sockaddr* address, int* length) { return QueryName(s, address, length, getpeername); }

// Returns the Winsock code itself, 0 for success, and stores it as the last error too. On failure
// the result is set to null, so passing it to KyrFreeAddrInfo is harmless.
int KyrGetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** result)
{
    int rc = getaddrinfo(host, service, hints, result);
    DWORD code = 0;
    switch (rc) {
    case 0: code = 0; break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        code = WSAHOST_NOT_FOUND;
        break;
    case EAI_AGAIN: code = WSATRY_AGAIN; break;
    case EAI_FAIL: code = WSANO_RECOVERY; break;
    case EAI_SERVICE: code = WSATYPE_NOT_FOUND; break;
    case EAI_FAMILY: code = WSAEAFNOSUPPORT; break;
    case EAI_SOCKTYPE: code = WSAESOCKTNOSUPPORT; break;
    case EAI_MEMORY: code = WSAENOBUFS; break;
    // Here the real cause is in errno, which is read before any other call can overwrite it.
    case EAI_SYSTEM: code = KyrWsaFromErrno(errno); break;
    default: code = WSAEINVAL; break;
    }
    if (code != 0) {
        *result = nullptr;
        KyrSetLastError(code);
    }
    return static_cast<int>(code);
}

void KyrFreeAddrInfo(addrinfo* list)
{
    if (list != nullptr)
        freeaddrinfo(list);
}

int KyrWSAAddressToString(const sockaddr* address, int length, char* buffer, DWORD* size)
{
    if (address == nullptr || buffer == nullptr || size == nullptr)
        return Fail(WSAEFAULT);
    if (address->sa_family != AF_INET || length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEINVAL);
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN + 8];
    if (inet_ntop(AF_INET, &in->sin_addr, text, INET_ADDRSTRLEN) == nullptr)
        return Fail(WSAEINVAL);
    uint16_t port = ntohs(in->sin_port);
    if (port != 0) {
        size_t used = strlen(text);
        snprintf(text + used, sizeof(text) - used, ":%u", static_cast<unsigned>(port));
    }
    DWORD needed = static_cast<DWORD>(strlen(text) + 1);
    if (*size < needed) {
        *size = needed;
        return Fail(WSAEFAULT);
    }
    memcpy(buffer, text, needed);
    *size = needed;
    return 0;
}
