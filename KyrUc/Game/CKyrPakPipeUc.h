#pragma once
// CKyrPakPipeUc: the hand-over of the login session to a restarted copy of the launcher. The old
// process creates the pipe "\\.\pipe\KyrPipeUC" before it starts the new one, serves the session
// once as one 736-byte record and waits for the new process to read it; the new process reads it
// with Receive. The record carries secrets (the game-master IV and key): only the session id, the
// port, the host and the login type are ever logged.
// After the record the two ends say one byte each: the new process answers that it took the
// session (KYR_PAK_PIPE_TAKEN) and keeps its end open; an old process that waits for the new one
// says, once it has let go of what the new one needs (the install folder's lock, the single-instance
// lock, its log, this pipe's name), that it has (KYR_PAK_PIPE_RELEASED, Release), and closes its
// end. The new process goes on once it was told so and the old end closed, or the old process has
// ended (WaitForRelease): an old process that closes its end without the byte, as the window's does,
// is waited for until it ends.
// The same object serves the game client its session on "\\.\pipe\KyrCryEnginePipeUc": one
// 272-byte message (CreateForGame, SendGameSession).
//
// Record layout (little-endian, zero-filled; each length counts the bytes used at the start of the
// field that follows it):
//   0 session id (8)   8 port (4)   12 host length (4)   16 host (64, not terminated when full)
//   80 IV length (4)   84 IV (64)   148 key length (4)   152 key (64)
//   216 public key length (4)   220 public key (512)   732 login type (4)
//
// The server object is driven by one thread (the GUI thread of the old process); Receive and the
// record functions may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "KyrUc/Game/KyrUcGamePipes.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtPipe.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrMtProcess;

constexpr size_t KYR_PAK_PIPE_MSG_SIZE = 736;
// The pipe of the hand-over, and the seconds each step of the sender waits.
constexpr const char* KYR_PAK_PIPE_UC_NAME = "\\\\.\\pipe\\KyrPipeUC";
constexpr float KYR_PAK_PIPE_UC_TIMEOUT = 10.0f;
// The bytes the two ends say after the record.
constexpr unsigned char KYR_PAK_PIPE_TAKEN = 1;
constexpr unsigned char KYR_PAK_PIPE_RELEASED = 2;

// The game client's session message (little-endian, zero-filled):
//   0 servers reply value (4)   4 session id (8)   12 text length (4)   16 text (256)
constexpr size_t KYR_GAME_SESSION_MSG_SIZE = 272;
constexpr size_t KYR_GAME_SESSION_MAX_TEXT = 256;

// Writes the record of a session whose lengths are within their limits (the caller checks).
void KyrPakPipeWriteMsg(const SKyrUcSessionInfo& session, unsigned char (&msg)[KYR_PAK_PIPE_MSG_SIZE]);
// Reads a record. A length below 0 or above its field makes the record invalid: false and an
// empty session; nothing beyond the record is ever read.
[[nodiscard]] bool KyrPakPipeReadMsg(const unsigned char (&msg)[KYR_PAK_PIPE_MSG_SIZE], SKyrUcSessionInfo& session);
// Writes the game client's session message. A text longer than the field is cut to its 256 bytes
// (logged): nothing is ever written beyond the message.
void KyrGameSessionWriteMsg(int replyValue, int64_t sessionId, const std::string& text,
                            unsigned char (&msg)[KYR_GAME_SESSION_MSG_SIZE]);

// Waits up to seconds for the pipe's event or the end of the process (when given): true only for
// the event. With stop, the wait also ends (false) soon after stop returns true.
bool KyrUcWaitPipeStep(CKyrMtEvent& event, CKyrMtProcess* process, float seconds, bool (*stop)() = nullptr);
// Serves the game one message on the pipe name, whose accept was started with event: waits for the
// game, writes the message, calls written once the whole message went out, then waits for the game's
// one-byte answer. The game's connection and the write are waited for up to seconds each, the answer
// up to answerSeconds, each wait no longer than the game's process (when given) runs; the wait for
// the answer also ends once goneOn (when given: the accept event of the game's next pipe) is set,
// since a game that went on to its next pipe sends no answer any more. A wait that ends without its
// event is logged with the pipe and, for a time-out, its seconds. False when the game does not
// connect, ends first, or the write fails or falls short; the answer's outcome does not matter.
bool KyrUcServePipeMessage(CKyrMtPipe& pipe, CKyrMtEvent& event, CKyrMtProcess* game, const char* name,
                           const unsigned char* msg, DWORD size, float seconds, float answerSeconds,
                           const std::function<void()>& written, CKyrMtEvent* goneOn = nullptr);

class CKyrPakPipeUc : public CKyrRefTarget
{
public:
    CKyrPakPipeUc();
    ~CKyrPakPipeUc() override = default;
    CKyrPakPipeUc(const CKyrPakPipeUc&) = delete;
    CKyrPakPipeUc& operator=(const CKyrPakPipeUc&) = delete;

    // Creates the pipe server and starts accepting its one client.
    [[nodiscard]] bool CreateForRestart();
    // The same for the game client's pipe.
    [[nodiscard]] bool CreateForGame();
    // Waits (up to 10 s per step, and never longer than newProcess runs, when given) for the new
    // process to connect, sends the session and waits for its answer (or for it to close its end).
    // False when any step fails, or stop (when given) returned true during a wait; the session is
    // not sent when a length is over its limit.
    static bool SendAndWait(CKyrMtProcess* newProcess, CKyrPakPipeUc& pipe, const SKyrUcSessionInfo& session,
                            bool (*stop)() = nullptr);
    // After SendAndWait succeeded, once this process has let go of what the new one needs: tells the
    // new process so and closes the pipe. False when it could not be told (it then goes on once this
    // process has ended); the pipe is closed in any case.
    bool Release();
    // The new process's side: connects, reads one record and fills the session. False (logged) when
    // there is no server or the record cannot be read or is invalid; the session is then empty.
    // With kept, the new process answers that it took the session and the connection stays open
    // there for WaitForRelease (INVALID_HANDLE_VALUE when the session was not taken).
    static bool Receive(SKyrUcSessionInfo& session, HANDLE* kept = nullptr);
    // The new process, with the connection Receive kept (or INVALID_HANDLE_VALUE): waits without limit
    // until the old process has released what this one needs (it said so and closed its end) or has
    // ended. Closes the connection. False (logged) only when a wait failed.
    static bool WaitForRelease(HANDLE connection, DWORD oldProcessId);
    // Serves the game client its session message: waits (as waits says for the session pipe, never
    // longer than game runs, when given) for it to connect, sends the message and waits for its
    // one-byte answer, whose content and outcome do not matter, until the game connects to its next
    // pipe (netInfo, the accept event of that pipe, when given). False when the pipe was not created,
    // the game has ended, or the connection or the write fails.
    static bool SendGameSession(CKyrMtProcess* game, CKyrPakPipeUc& pipe, int replyValue, int64_t sessionId,
                                const std::string& replyText, const SKyrUcGamePipeWaits& waits,
                                CKyrMtEvent* netInfo);

private:
    bool Create(const char* name);

    // Set at construction.
    CKyrSmartPtr<CKyrMtPipe> m_pipe;
    CKyrSmartPtr<CKyrMtEvent> m_event;
    bool m_created = false;
};
