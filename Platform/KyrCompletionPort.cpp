/*
 * Carries out overlapped socket operations with non-blocking recv and send. A posted operation
 * joins its socket's list for its direction and runs at once if it is alone there; otherwise
 * KyrRunReceivesLocked or KyrRunSendsLocked carries on with it later. A finished operation becomes
 * an SPacket in the queue of the port its socket is associated with, where
 * KyrGetQueuedCompletionStatus picks it up. The socket's lock guards its lists, port and key, and
 * the port's lock is taken inside it, so code holding a port's lock must not take a socket's.
 */
#include "Platform/KyrCompletionPort.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <sys/socket.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrSocketTable.h"

namespace {

// A failed operation keeps its byte count, so a send that broke off still reports how much went
// out.
struct SPacket
{
    DWORD bytes;
    uintptr_t key;
    OVERLAPPED* overlapped;
    DWORD error; // 0 for success
};

// The Win32 code that a failed overlapped socket operation reports through the port.
DWORD CompletionErrorFromErrno(int err)
{
    switch (err) {
    case ECONNRESET:
    case EPIPE: return ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    default: return KyrWin32FromErrno(err);
    }
}

enum class EStep { Done, WouldBlock, Failed };

// One attempt at the operation; on failure err holds errno.
EStep StepReceive(SKyrSocketState& state, SKyrSocketOperation& op, int& err)
{
    for (;;) {
        ssize_t received = recv(state.fd, op.buffer, op.size, MSG_DONTWAIT);
        if (received >= 0) {
            op.done = static_cast<uint32_t>(received);
            return EStep::Done;
        }
        err = errno;
        if (err == EINTR)
            continue;
        return (err == EAGAIN || err == EWOULDBLOCK) ? EStep::WouldBlock : EStep::Failed;
    }
}

EStep StepSend(SKyrSocketState& state, SKyrSocketOperation& op, int& err)
{
    // op.done survives between attempts. If 4000 of 10000 bytes went out before the socket would
    // block, the next attempt sends 6000 bytes from buffer + 4000.
    while (op.done < op.size) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
        // process by default; with it the call fails with EPIPE.
        ssize_t sent = send(state.fd, op.buffer + op.done, op.size - op.done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            op.done += static_cast<uint32_t>(sent);
            continue;
        }
        err = errno;
        if (err == EINTR)
            continue;
        return (err == EAGAIN || err == EWOULDBLOCK) ? EStep::WouldBlock : EStep::Failed;
    }
    return EStep::Done;
}

} // namespace

// SKyrSocketState::port refers to this type, so it stands outside the unnamed namespace.
class CKyrCompletionPortObject
{
public:
    void Post(const SPacket& packet)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A socket or a thread may still hold the port after it was closed; what it posts then is
        // dropped.
        if (m_closed)
            return;
        m_queue.push_back(packet);
        m_ready.notify_one();
    }

    void Close()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        m_queue.clear();
        // Every waiter has to wake and see m_closed; notify_one would leave the others asleep.
        m_ready.notify_all();
    }

    // 0: a packet; WAIT_TIMEOUT; ERROR_ABANDONED_WAIT_0 when the port is closed.
    DWORD Take(SPacket& packet, DWORD ms)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Checked under the lock before and after each wait, so a packet posted earlier is not
        // missed and a spurious wakeup does not end the wait.
        auto ready = [this] { return m_closed || !m_queue.empty(); };
        if (ms == INFINITE)
            m_ready.wait(guard, ready);
        else if (!m_ready.wait_for(guard, std::chrono::milliseconds(ms), ready))
            return WAIT_TIMEOUT;
        if (m_closed)
            return ERROR_ABANDONED_WAIT_0;
        packet = m_queue.front();
        m_queue.pop_front();
        return 0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<SPacket> m_queue;
    bool m_closed = false;
};

namespace {

// Ports by handle value; the values lie apart from those of the waitable objects.
struct SPortTable
{
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<CKyrCompletionPortObject>> ports;
    // The values go up by 4 for each port and are not handed out again after a close, so an old
    // handle does not reach a newer port.
    uintptr_t next = 0x40000000;
};

SPortTable& Ports()
{
    // Never deleted, so threads that still run while the process exits can go on using it.
    static SPortTable* table = new SPortTable;
    return *table;
}

// The returned pointer keeps the port object alive after the table lock is released, even if
// another thread closes the port meanwhile.
std::shared_ptr<CKyrCompletionPortObject> LookupPort(HANDLE port)
{
    SPortTable& table = Ports();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.ports.find(reinterpret_cast<uintptr_t>(port));
    if (it == table.ports.end()) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// Needs state.lock held, since it reads the port and key. The packet gets copies of the
// operation's fields, so the caller may remove the operation afterwards.
void Complete(SKyrSocketState& state, const SKyrSocketOperation& op, DWORD error)
{
    if (state.port)
        state.port->Post(SPacket{op.done, state.key, op.overlapped, error});
}

// Queues the operation; runs it at once when it is the only one of its direction.
int PostOperation(SOCKET s, const WSABUF* buffer, OVERLAPPED* overlapped, bool isSend)
{
    if (buffer == nullptr || overlapped == nullptr) {
        KyrSetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    auto state = KyrLookupSocket(s);
    if (!state)
        return SOCKET_ERROR;
    // Held to the end, so nobody else can run or abort the operation between its queuing and its
    // first attempt.
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->closed) {
        KyrSetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (!state->port) {
        KyrSetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    auto& list = isSend ? state->sends : state->receives;
    list.push_back(SKyrSocketOperation{overlapped, buffer->buf, buffer->len, 0});
    // An earlier operation is still waiting; running this one now would put its bytes ahead of
    // that one's.
    if (list.size() > 1) {
        KyrSetLastError(WSA_IO_PENDING);
        return SOCKET_ERROR;
    }
    int err = 0;
    EStep step = isSend ? StepSend(*state, list.front(), err) : StepReceive(*state, list.front(), err);
    if (step == EStep::Done) {
        // A waiting thread may dequeue this packet before the function returns, so the poster must
        // not count on the OVERLAPPED record still being its own, even when it gets 0.
        Complete(*state, list.front(), 0);
        list.pop_front();
        return 0;
    }
    if (step == EStep::Failed) {
        // The return value alone reports this failure. A packet as well would make the poster
        // handle the operation twice.
        list.pop_front();
        KyrSetLastError(KyrWsaFromErrno(err));
        return SOCKET_ERROR;
    }
    KyrSetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

} // namespace

// The caller holds state.lock. The loop goes on until the socket would block or the list is empty:
// with edge-triggered polling, data left unread brings no new event by itself.
void KyrRunReceivesLocked(SKyrSocketState& state)
{
    while (!state.receives.empty()) {
        int err = 0;
        SKyrSocketOperation& op = state.receives.front();
        EStep step = StepReceive(state, op, err);
        if (step == EStep::WouldBlock)
            return;
        // op refers into the list, so the completion is posted before pop_front ends its life. A
        // failure completes just this operation, and the loop tries the next.
        Complete(state, op, step == EStep::Done ? 0 : CompletionErrorFromErrno(err));
        state.receives.pop_front();
    }
}

void KyrRunSendsLocked(SKyrSocketState& state)
{
    while (!state.sends.empty()) {
        int err = 0;
        SKyrSocketOperation& op = state.sends.front();
        EStep step = StepSend(state, op, err);
        if (step == EStep::WouldBlock)
            return;
        Complete(state, op, step == EStep::Done ? 0 : CompletionErrorFromErrno(err));
        state.sends.pop_front();
    }
}

// The caller holds state.lock. The lists are emptied after the packets are posted, so no operation
// can complete a second time.
void KyrAbortOperationsLocked(SKyrSocketState& state)
{
    for (const auto& op : state.receives)
        Complete(state, op, ERROR_OPERATION_ABORTED);
    for (const auto& op : state.sends)
        Complete(state, op, ERROR_OPERATION_ABORTED);
    state.receives.clear();
    state.sends.clear();
}

HANDLE KyrCreateIoCompletionPort(DWORD concurrency)
{
    auto port = std::make_shared<CKyrCompletionPortObject>();
    SPortTable& table = Ports();
    std::lock_guard<std::mutex> guard(table.lock);
    uintptr_t value = table.next;
    table.next += 4;
    table.ports.emplace(value, std::move(port));
    return reinterpret_cast<HANDLE>(value);
}

bool KyrCloseIoCompletionPort(HANDLE port)
{
    std::shared_ptr<CKyrCompletionPortObject> object;
    {
        SPortTable& table = Ports();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.ports.find(reinterpret_cast<uintptr_t>(port));
        if (it == table.ports.end()) {
            KyrSetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        object = it->second;
        table.ports.erase(it);
    }
    // Runs after the table lock is released. Threads inside Take hold their own pointer to the
    // object, so erasing the entry does not destroy it under them.
    object->Close();
    return true;
}

bool KyrAssociateSocket(HANDLE port, SOCKET s, uintptr_t key)
{
    auto object = LookupPort(port);
    if (!object)
        return false;
    auto state = KyrLookupSocket(s);
    if (!state) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->closed) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Associating again with the same port is allowed and replaces the key. Operations already
    // pending then complete with the new key, because Complete reads it when they finish.
    if (state->port && state->port != object) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Polling is set up before the port is stored, so a failure here leaves the association as it
    // was.
    if (!KyrPollSocketLocked(*state))
        return false;
    state->port = object;
    state->key = key;
    return true;
}

int KyrWSASend(SOCKET s, const WSABUF* buffer, OVERLAPPED* overlapped)
{
    return PostOperation(s, buffer, overlapped, true);
}

int KyrWSARecv(SOCKET s, const WSABUF* buffer, OVERLAPPED* overlapped)
{
    return PostOperation(s, buffer, overlapped, false);
}

bool KyrGetQueuedCompletionStatus(HANDLE port, DWORD* bytes, uintptr_t* key, OVERLAPPED** overlapped, DWORD ms)
{
    *bytes = 0;
    *key = 0;
    *overlapped = nullptr;
    auto object = LookupPort(port);
    if (!object)
        return false;
    SPacket packet{};
    DWORD result = object->Take(packet, ms);
    if (result != 0) {
        KyrSetLastError(result);
        return false;
    }
    *bytes = packet.bytes;
    *key = packet.key;
    *overlapped = packet.overlapped;
    // The outputs are already filled in, so the caller can tell a failed operation, with its
    // OVERLAPPED set, from a timeout or a closed port, where it is null.
    if (packet.error != 0) {
        KyrSetLastError(packet.error);
        return false;
    }
    return true;
}

bool KyrPostQueuedCompletionStatus(HANDLE port, DWORD bytes, uintptr_t key, OVERLAPPED* overlapped)
{
    auto object = LookupPort(port);
    if (!object)
        return false;
    object->Post(SPacket{bytes, key, overlapped, 0});
    return true;
}
