/*
 * Turns a session into fixed-size byte records and back, and carries those records over named
 * pipes. A server object is created first, then sends, and after a restart hand-over is released.
 * Accept, write and read share the object's one event, so the steps run one after the other: a
 * write resets the event, begins, waits for the event and then collects its result. The waits also
 * watch the other process, so that its end cuts them short. On the reading side Receive opens a
 * bare handle, which can pass on to WaitForRelease.
 */
#include "KyrUc/Game/CKyrPakPipeUc.h"

#include <algorithm>
#include <cstring>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrNamedPipe.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrSessionIdMask.h"

namespace {

// Each data offset is its length offset plus 4, which PutField relies on: the host length at 12
// puts the host at 16. The fields leave no gaps: 16 + 64 = 80 is the IV length, and 732 + 4 = 736
// ends the record.
constexpr size_t kOffPort = 8;
constexpr size_t kOffHostLen = 12;
constexpr size_t kOffHost = 16;
constexpr size_t kOffIvLen = 80;
constexpr size_t kOffIv = 84;
constexpr size_t kOffKeyLen = 148;
constexpr size_t kOffKey = 152;
constexpr size_t kOffRsaLen = 216;
constexpr size_t kOffRsa = 220;
constexpr size_t kOffLoginType = 732;

using TMsg = unsigned char[KYR_PAK_PIPE_MSG_SIZE];

// Shifting out the lowest byte first makes the result independent of the machine's byte order and
// of the offset's alignment: port 8080 (0x1F90) becomes 90 1F 00 00. The size may be 8 at most,
// the width of value.
void PutLe(TMsg& msg, size_t offset, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        msg[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLe(const TMsg& msg, size_t offset, size_t size)
{
    uint64_t value = 0;
    // The byte is widened to 64 bits before the shift; as a plain int it could not be shifted by
    // the 32 to 56 bits that the upper half of a session id needs.
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(msg[offset + i]) << (8 * i);
    return value;
}

// The four bytes are read as a signed number, so FF FF FF FF gives -1. That is how a length with
// its top bit set comes out negative and is refused by FieldLength.
int32_t GetInt32(const TMsg& msg, size_t offset) { return static_cast<int32_t>(GetLe(msg, offset, 4)); }

// A length field and its bytes; the length is clamped by the caller's checks.
void PutField(TMsg& msg, size_t lengthOffset, const unsigned char* data, size_t length, size_t limit)
{
    // The cut comes before the length is written, so that the length and the bytes copied agree:
    // 70 bytes with a limit of 64 are stored as length 64 and 64 bytes.
    length = std::min(length, limit);
    PutLe(msg, lengthOffset, length, 4);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0)
        memcpy(msg + lengthOffset + 4, data, length);
}

// The length at lengthOffset when it fits its field of limit bytes, else -1.
int FieldLength(const TMsg& msg, size_t lengthOffset, int limit)
{
    const int32_t length = GetInt32(msg, lengthOffset);
    // Both ends of the range are valid: 0 is an empty field and 64 a full host field, while 65 or
    // a negative length gives -1.
    return length >= 0 && length <= limit ? length : -1;
}

std::vector<unsigned char> GetBytes(const TMsg& msg, size_t offset, int length)
{
    // The length must have passed FieldLength first; nothing is checked here. A length of 0 gives
    // an empty vector.
    return std::vector<unsigned char>(msg + offset, msg + offset + length);
}

} // namespace

void KyrPakPipeWriteMsg(const SKyrUcSessionInfo& session, unsigned char (&msg)[KYR_PAK_PIPE_MSG_SIZE])
{
    // The callers pass an uninitialised array, so without this the unused tail of every field
    // would send whatever the stack held.
    memset(msg, 0, KYR_PAK_PIPE_MSG_SIZE);
    PutLe(msg, 0, static_cast<uint64_t>(session.m_sessionId), 8);
    PutLe(msg, kOffPort, static_cast<uint32_t>(session.m_usPort), 4);
    PutField(msg, kOffHostLen, reinterpret_cast<const unsigned char*>(session.m_usHost.data()), session.m_usHost.size(),
             KYR_PAK_PIPE_MAX_DATA_SIZE);
    PutField(msg, kOffIvLen, session.m_gmIv.data(), session.m_gmIv.size(), KYR_PAK_PIPE_MAX_DATA_SIZE);
    PutField(msg, kOffKeyLen, session.m_gmKey.data(), session.m_gmKey.size(), KYR_PAK_PIPE_MAX_DATA_SIZE);
    PutField(msg, kOffRsaLen, session.m_usRsaPublicKey.data(), session.m_usRsaPublicKey.size(),
             KYR_PAK_PIPE_MAX_PUBRSA_SIZE);
    PutLe(msg, kOffLoginType, static_cast<uint32_t>(session.m_loginType), 4);
}

void KyrGameSessionWriteMsg(int replyValue, int64_t sessionId, const std::string& text,
                            unsigned char (&msg)[KYR_GAME_SESSION_MSG_SIZE])
{
    memset(msg, 0, KYR_GAME_SESSION_MSG_SIZE);
    size_t length = text.size();
    if (length > KYR_GAME_SESSION_MAX_TEXT) {
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc::SendGameSession Text Length %zu > %zu, the text is cut", length,
                KYR_GAME_SESSION_MAX_TEXT);
        // The cut length is also the one written at offset 12. A text of 300 bytes is sent as
        // length 256 and ends exactly at 16 + 256 = 272, the end of the message.
        length = KYR_GAME_SESSION_MAX_TEXT;
    }
    for (size_t i = 0; i < 4; ++i)
        msg[i] = static_cast<unsigned char>(static_cast<uint32_t>(replyValue) >> (8 * i));
    // In this message the id follows the 4-byte reply value, so it starts at 4 and not at 0 as in
    // the restart record.
    for (size_t i = 0; i < 8; ++i)
        msg[4 + i] = static_cast<unsigned char>(static_cast<uint64_t>(sessionId) >> (8 * i));
    for (size_t i = 0; i < 4; ++i)
        msg[12 + i] = static_cast<unsigned char>(length >> (8 * i));
    if (length > 0)
        memcpy(msg + 16, text.data(), length);
}

bool KyrPakPipeReadMsg(const unsigned char (&msg)[KYR_PAK_PIPE_MSG_SIZE], SKyrUcSessionInfo& session)
{
    // Clearing first means that a refused record leaves no values of an earlier session behind.
    session = SKyrUcSessionInfo();
    const int hostLength = FieldLength(msg, kOffHostLen, KYR_PAK_PIPE_MAX_DATA_SIZE);
    const int ivLength = FieldLength(msg, kOffIvLen, KYR_PAK_PIPE_MAX_DATA_SIZE);
    const int keyLength = FieldLength(msg, kOffKeyLen, KYR_PAK_PIPE_MAX_DATA_SIZE);
    const int rsaLength = FieldLength(msg, kOffRsaLen, KYR_PAK_PIPE_MAX_PUBRSA_SIZE);
    // All four lengths are checked before the first field is taken, so a session is filled
    // completely or not at all.
    if (hostLength < 0 || ivLength < 0 || keyLength < 0 || rsaLength < 0)
        return false;
    session.m_sessionId = static_cast<int64_t>(GetLe(msg, 0, 8));
    session.m_usPort = GetInt32(msg, kOffPort);
    // The length decides where the host ends, because a host of 64 bytes has no zero byte after
    // it.
    session.m_usHost.assign(reinterpret_cast<const char*>(msg + kOffHost), hostLength);
    session.m_gmIv = GetBytes(msg, kOffIv, ivLength);
    session.m_gmKey = GetBytes(msg, kOffKey, keyLength);
    session.m_usRsaPublicKey = GetBytes(msg, kOffRsa, rsaLength);
    session.m_loginType = GetInt32(msg, kOffLoginType);
    return true;
}

CKyrPakPipeUc::CKyrPakPipeUc() : m_pipe(new CKyrMtPipe()), m_event(new CKyrMtEvent(true)) {}

bool CKyrPakPipeUc::CreateForRestart() { return Create(KYR_PAK_PIPE_UC_NAME); }

bool CKyrPakPipeUc::CreateForGame() { return Create(KYR_GAME_PIPE_NAME); }

bool CKyrPakPipeUc::Create(const char* name)
{
    if (!m_pipe->Create(name, KYR_PAK_PIPE_UC_TIMEOUT))
        return false;
    // The accept is started here and sets m_event when a client connects. The send functions
    // therefore begin by waiting without a reset: a reset there could wipe out a connection that
    // has already been made.
    if (!m_pipe->BeginAccept(*m_event))
        return false;
    // Set only once the accept is under way; SendAndWait, SendGameSession and Release refuse to
    // work on a pipe without it.
    m_created = true;
    return true;
}

bool KyrUcWaitPipeStep(CKyrMtEvent& event, CKyrMtProcess* process, float seconds, bool (*stop)())
{
    CKyrMtWaiter waiter;
    // The order of adding fixes the meaning of the result: 0 is the event, 1 the process.
    waiter.Add(event.GetHandle());
    if (process != nullptr)
        waiter.Add(process->GetHandle());
    // Starting as a time-out lets the loop below run its first turn, and is also the result when
    // seconds is 0 and no turn runs.
    int result = static_cast<int>(WAIT_TIMEOUT);
    if (stop == nullptr) {
        result = waiter.Wait(false, seconds);
    } else {
        // Short waits one after the other, so that stop is asked soon.
        constexpr float kStopPeriod = 0.05f;
        // Stop is asked before each slice, so 10 s become about 200 waits of 0.05 s and the last
        // one is cut to what is left. The slices are counted, not the clock: time spent inside
        // stop does not shorten the wait.
        for (float left = seconds; left > 0.0f && result == static_cast<int>(WAIT_TIMEOUT); left -= kStopPeriod) {
            if (stop()) {
                KYR_LOG(KYR_LOG_LINE, "CKyrPakPipeUc:: The wait is stopped");
                return false;
            }
            result = waiter.Wait(false, std::min(left, kStopPeriod));
        }
    }
    if (result == 1)
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: The new process has ended");
    else if (result != 0)
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: Waiting for the new process failed: %i", result);
    return result == 0;
}

namespace {

// Only Done means that the awaited operation has finished and its result may be collected. GoneOn
// can occur only in the wait for the answer, the one call that passes goneOn.
enum class EGameWait { Done, GameEnded, GoneOn, TimedOut, Failed };

// Waits up to seconds for the step's event, the game's end or goneOn (each when given), and logs
// how a wait that did not end with its event ended: "what" names the step, as in "connect to <pipe>".
EGameWait WaitForGame(CKyrMtEvent& event, CKyrMtProcess* game, CKyrMtEvent* goneOn, float seconds, const char* what,
                      const char* name)
{
    CKyrMtWaiter waiter;
    waiter.Add(event.GetHandle());
    const int gameIndex = game != nullptr ? 1 : -1;
    if (game != nullptr)
        waiter.Add(game->GetHandle());
    // The index depends on what was added before: with a game the handles are event 0, game 1,
    // goneOn 2; without one goneOn moves up to 1.
    const int goneOnIndex = goneOn != nullptr ? (game != nullptr ? 2 : 1) : -1;
    if (goneOn != nullptr)
        waiter.Add(goneOn->GetHandle());
    const int result = waiter.Wait(false, seconds);
    if (result == 0)
        return EGameWait::Done;
    if (result == gameIndex) {
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: The game has ended while the launcher waited for it to %s %s", what,
                name);
        return EGameWait::GameEnded;
    }
    if (result == goneOnIndex) {
        KYR_LOG(KYR_LOG_WARNING, "The game went on to its next pipe without an answer on %s; none is waited for", name);
        return EGameWait::GoneOn;
    }
    if (result == static_cast<int>(WAIT_TIMEOUT)) {
        KYR_LOG(KYR_LOG_ERROR, "The game did not %s %s within %g s", what, name, static_cast<double>(seconds));
        return EGameWait::TimedOut;
    }
    KYR_LOG(KYR_LOG_ERROR, "Waiting for the game to %s %s failed: %i", what, name, result);
    return EGameWait::Failed;
}

} // namespace

bool KyrUcServePipeMessage(CKyrMtPipe& pipe, CKyrMtEvent& event, CKyrMtProcess* game, const char* name,
                           const unsigned char* msg, DWORD size, float seconds, float answerSeconds,
                           const std::function<void()>& written, CKyrMtEvent* goneOn)
{
    // No goneOn is passed for the connection or the write: a connection to the next pipe must not
    // excuse a message that was never delivered.
    if (WaitForGame(event, game, nullptr, seconds, "connect to", name) != EGameWait::Done)
        return false;
    DWORD transferred = 0;
    if (!KyrGetOverlappedResult(pipe.GetHandle(), pipe.GetOverlapped(), &transferred, false))
        return pipe.EndAccept();
    // The event may still be set from the accept; left so, it would end the next wait before the
    // write has finished.
    event.Reset();
    if (!pipe.BeginWrite(event, msg, size))
        return false;
    if (WaitForGame(event, game, nullptr, seconds, "take the message of", name) != EGameWait::Done)
        return false;
    // A finished write is not enough: fewer bytes than size would leave the game with part of a
    // message, so that counts as a failure.
    if (!KyrGetOverlappedResult(pipe.GetHandle(), pipe.GetOverlapped(), &transferred, false) || transferred != size)
        return pipe.EndWrite();
    // Called before the wait for the answer, so that the caller's work is not held up by
    // answerSeconds.
    if (written)
        written();
    // The game's one-byte answer, whose content does not matter; a game that leaves without it ends
    // the read at once, one that goes on to its next pipe ends the wait.
    event.Reset();
    unsigned char acknowledgement = 0;
    // The result is dropped because the message is already out: an ended game, a time-out or a
    // refused read changes nothing in what is returned.
    if (pipe.BeginRead(event, &acknowledgement))
        (void)WaitForGame(event, game, goneOn, answerSeconds, "answer on", name);
    return true;
}

bool CKyrPakPipeUc::SendAndWait(CKyrMtProcess* newProcess, CKyrPakPipeUc& pipe, const SKyrUcSessionInfo& session,
                                bool (*stop)())
{
    if (!pipe.m_created)
        return false;
    // Asked before the first wait, so that a process already gone is reported without starting on
    // the pipe's steps.
    if (newProcess != nullptr && !newProcess->IsRunning()) {
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: The new process has ended");
        return false;
    }
    if (!KyrUcWaitPipeStep(*pipe.m_event, newProcess, KYR_PAK_PIPE_UC_TIMEOUT, stop))
        return false;
    DWORD transferred = 0;
    if (!KyrGetOverlappedResult(pipe.m_pipe->GetHandle(), pipe.m_pipe->GetOverlapped(), &transferred, false))
        return pipe.m_pipe->EndAccept();

    // The login refused a session that does not fit (the same check); one handed over is checked again.
    switch (session.GetMisfitField()) {
    case SKyrUcSessionInfo::FIELD_NONE:
        break;
    case SKyrUcSessionInfo::FIELD_HOST:
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc::SendAndWait Host Length > KYR_PAK_PIPE_MAX_DATA_SIZE ");
        return false;
    case SKyrUcSessionInfo::FIELD_GM_IV:
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc::SendAndWait GmIv Length > KYR_PAK_PIPE_MAX_DATA_SIZE ");
        return false;
    case SKyrUcSessionInfo::FIELD_GM_KEY:
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc::SendAndWait GmKey Length > KYR_PAK_PIPE_MAX_DATA_SIZE ");
        return false;
    // The remaining misfit is the public key, the one field with the larger limit of 512 bytes.
    default:
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc::SendAndWait UsRSA Length > KYR_PAK_PIPE_MAX_PUBRSA_SIZE ");
        return false;
    }
    // Reached only when every length fits. Without the check above PutField would cut silently,
    // and a 65-byte key would arrive as a different key of 64 bytes.
    unsigned char msg[KYR_PAK_PIPE_MSG_SIZE];
    KyrPakPipeWriteMsg(session, msg);
    KYR_LOG(KYR_LOG_LINE,
            "Send pipe message: \nmsg.m_sessionId=%s\nmsg.m_usPort=%d\nmsg.m_usHost=%s\nmsg.m_logintType=%d\n",
            KyrMaskSessionId(session.m_sessionId).c_str(), session.m_usPort, KyrLogText(session.m_usHost, KYR_LOG_ADDRESS_BYTES).c_str(),
            session.m_loginType);

    // Clears what the accept left set, so that the wait below stands for this write alone.
    pipe.m_event->Reset();
    if (!pipe.m_pipe->BeginWrite(*pipe.m_event, msg, KYR_PAK_PIPE_MSG_SIZE))
        return false;
    if (!KyrUcWaitPipeStep(*pipe.m_event, newProcess, KYR_PAK_PIPE_UC_TIMEOUT, stop))
        return false;
    // The new process accepts only a whole record of 736 bytes, so a shorter write is a failed
    // hand-over here as well.
    if (!KyrGetOverlappedResult(pipe.m_pipe->GetHandle(), pipe.m_pipe->GetOverlapped(), &transferred, false) ||
        transferred != KYR_PAK_PIPE_MSG_SIZE)
        return pipe.m_pipe->EndWrite();

    // The client sends nothing back; the read ends when it closes its end.
    pipe.m_event->Reset();
    // A client that called Receive with kept does send a byte, KYR_PAK_PIPE_TAKEN, and that ends
    // the read too. Neither the byte nor the outcome of the wait is looked at, since the record
    // has already been written.
    unsigned char acknowledgement = 0;
    if (pipe.m_pipe->BeginRead(*pipe.m_event, &acknowledgement))
        KyrUcWaitPipeStep(*pipe.m_event, newProcess, KYR_PAK_PIPE_UC_TIMEOUT, stop);
    return true;
}

bool CKyrPakPipeUc::SendGameSession(CKyrMtProcess* game, CKyrPakPipeUc& pipe, int replyValue, int64_t sessionId,
                                    const std::string& replyText, const SKyrUcGamePipeWaits& waits,
                                    CKyrMtEvent* netInfo)
{
    if (!pipe.m_created)
        return false;
    if (game != nullptr && !game->IsRunning()) {
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: The game has ended");
        return false;
    }
    unsigned char msg[KYR_GAME_SESSION_MSG_SIZE];
    KyrGameSessionWriteMsg(replyValue, sessionId, replyText, msg);
    // The connection and the write each get m_session seconds, the answer m_sessionAnswer. No
    // callback is needed after the write; netInfo serves as goneOn and may be null.
    return KyrUcServePipeMessage(*pipe.m_pipe, *pipe.m_event, game, KYR_GAME_PIPE_NAME, msg, KYR_GAME_SESSION_MSG_SIZE,
                                 waits.m_session, waits.m_sessionAnswer, nullptr, netInfo);
}

bool CKyrPakPipeUc::Release()
{
    if (!m_created)
        return false;
    m_event->Reset();
    const unsigned char released = KYR_PAK_PIPE_RELEASED;
    bool told = false;
    DWORD transferred = 0;
    // No process is given, so only the write itself or the 10 s end this wait. The new process is
    // told only if exactly one byte went out.
    if (m_pipe->BeginWrite(*m_event, &released, 1) && KyrUcWaitPipeStep(*m_event, nullptr, KYR_PAK_PIPE_UC_TIMEOUT))
        told = KyrGetOverlappedResult(m_pipe->GetHandle(), m_pipe->GetOverlapped(), &transferred, false) && transferred == 1;
    if (!told)
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: The new process cannot be told that it may go on, error: %i",
                static_cast<int>(KyrGetLastError()));
    // The closed end tells the new process that this one has let go of the pipe's name too.
    m_pipe = new CKyrMtPipe();
    // A second Release, or a send on this object, now returns false until a pipe is created again.
    m_created = false;
    return told;
}

bool CKyrPakPipeUc::WaitForRelease(HANDLE connection, DWORD oldProcessId)
{
    // Without a connection there is nobody to hear the release from, so only the end of the old
    // process can be waited for.
    if (connection == INVALID_HANDLE_VALUE)
        return KyrWaitPreviousApplication(static_cast<int>(oldProcessId));
    CKyrMtProcess old(oldProcessId, 0, false);
    CKyrMtEvent event(true);
    bool released = false;
    // A normal release takes two turns: the first reads KYR_PAK_PIPE_RELEASED and sets released,
    // the second fails to read because the old end has closed, and leaves the loop. The byte alone
    // is not enough, as the old process still holds the pipe's name at that moment.
    for (;;) {
        event.Reset();
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event.GetHandle();
        unsigned char said = 0;
        DWORD read = 0;
        bool done = KyrReadPipe(connection, &said, 1, &read, &overlapped);
        // Only a read still in flight needs the wait; one that finished or failed at once is
        // judged directly below.
        if (!done && KyrGetLastError() == ERROR_IO_PENDING) {
            CKyrMtWaiter waiter;
            waiter.Add(event.GetHandle());
            // If the old process could not be opened, the pipe alone is watched. That still ends,
            // because the system closes a process's pipe handles when it exits.
            if (old.GetHandle() != nullptr)
                waiter.Add(old.GetHandle());
            // 1e10 seconds are more than 300 years, which stands for no limit.
            const int result = waiter.Wait(false, 1e10);
            if (result != 0) {
                KyrCloseHandle(connection);
                // An ended process holds neither locks nor the pipe's name, so this counts as
                // released even without the byte.
                if (result == 1) {
                    KYR_LOG(KYR_LOG_LINE, "The previous launcher (process %u) has ended", static_cast<unsigned>(oldProcessId));
                    return true;
                }
                KYR_LOG(KYR_LOG_ERROR, "Error while waiting old process! (%i)", result);
                return false;
            }
            done = KyrGetOverlappedResult(connection, &overlapped, &read, false);
        }
        if (done && read == 1 && said == KYR_PAK_PIPE_RELEASED) {
            released = true;
            continue;
        }
        // The old end has closed (or said what this end does not wait for).
        KyrCloseHandle(connection);
        if (released) {
            KYR_LOG(KYR_LOG_LINE, "The previous launcher (process %u) has let go of the install folder",
                    static_cast<unsigned>(oldProcessId));
            return true;
        }
        return KyrWaitPreviousApplication(static_cast<int>(oldProcessId));
    }
}

bool CKyrPakPipeUc::Receive(SKyrUcSessionInfo& session, HANDLE* kept)
{
    session = SKyrUcSessionInfo();
    // Set before anything can fail, so that every early return leaves a value WaitForRelease
    // accepts.
    if (kept != nullptr)
        *kept = INVALID_HANDLE_VALUE;
    HANDLE handle = KyrOpenPipeClient(KYR_PAK_PIPE_UC_NAME);
    if (handle == INVALID_HANDLE_VALUE) {
        KYR_LOG(KYR_LOG_LINE, "CKyrPakPipeUc:: Failed to open pipe, error: %i", static_cast<int>(KyrGetLastError()));
        return false;
    }
    unsigned char msg[KYR_PAK_PIPE_MSG_SIZE];
    DWORD read = 0;
    // Without an overlapped structure the call returns only when the read has ended. A short
    // record is refused, since its missing tail would be uninitialised bytes.
    if (!KyrReadPipe(handle, msg, KYR_PAK_PIPE_MSG_SIZE, &read, nullptr) || read != KYR_PAK_PIPE_MSG_SIZE) {
        KYR_LOG(KYR_LOG_LINE, "CKyrPakPipeUc:: Failed to read from pipe, error: %i",
                static_cast<int>(KyrGetLastError()));
        KyrCloseHandle(handle);
        return false;
    }
    if (!KyrPakPipeReadMsg(msg, session)) {
        KyrCloseHandle(handle);
        KYR_LOG(KYR_LOG_ERROR, "CKyrPakPipeUc:: Invalid pipe message: a length is outside its field");
        return false;
    }
    // With kept the open handle passes to the caller, and WaitForRelease closes it later. A failed
    // answer is only logged: the session is already here, and SendAndWait does not depend on the
    // byte.
    if (kept != nullptr) {
        const unsigned char taken = KYR_PAK_PIPE_TAKEN;
        DWORD written = 0;
        if (!KyrWritePipe(handle, &taken, 1, &written, nullptr))
            KYR_LOG(KYR_LOG_LINE, "CKyrPakPipeUc:: Failed to answer on the pipe, error: %i", static_cast<int>(KyrGetLastError()));
        *kept = handle;
    } else {
        // Closing this end is what finishes the sender's last read when no answer is sent.
        KyrCloseHandle(handle);
    }
    // The host is taken by its length: a full field has no terminator.
    KYR_LOG(KYR_LOG_LINE, "Read pipe message: \nmsg.m_sessionId=%s\nmsg.m_usPort=%d\nmsg.m_usHost=%s\nmsg.m_loginType=%d\n",
            KyrMaskSessionId(session.m_sessionId).c_str(), session.m_usPort, KyrLogText(session.m_usHost, KYR_LOG_ADDRESS_BYTES).c_str(),
            session.m_loginType);
    return true;
}
