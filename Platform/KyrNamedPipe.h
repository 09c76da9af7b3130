#pragma once
// Named pipes "\\.\pipe\<name>" with the Win32 contract of message-mode pipes: one server instance
// per name, served to one client of the same user; every write is one message and every read takes
// one message (ERROR_MORE_DATA and the rest on the next read when the buffer is smaller); a read
// that finds the other end gone fails with ERROR_BROKEN_PIPE.
//
// Mechanism: an AF_UNIX SOCK_SEQPACKET socket "<name>.pipe" in the per-user runtime folder
// (KyrRuntimeDir.h, mode 0700) and a lock file "<name>.pipe.lock" whose write lock the server holds
// for its life (an open-file-description lock), which tells a live server from a socket file left by
// a crash; a client only looks at that lock, so its look never keeps a server from starting. The
// server checks each connecting client's user (SO_PEERCRED) and drops a client of another user
// without counting it.
// Once a client is taken the socket file is removed, so further clients get ERROR_PIPE_BUSY.
// Messages carry 1 to KYR_PIPE_MAX_MESSAGE bytes; a write of 0 bytes sends nothing.
//
// With an OVERLAPPED record an operation that cannot finish at once returns false with
// ERROR_IO_PENDING and completes on the pipe service thread, which then sets the record's event;
// KyrGetOverlappedResult collects the result. A pending read's bytes stay with the pipe until
// KyrGetOverlappedResult copies them into the read's buffer: the pipe service thread never writes
// into a caller's memory, so a caller that gives up waiting may let the buffer go. Without a record,
// the operation blocks. One operation per handle may be outstanding. Handles are closed with
// KyrCloseHandle, which abandons a pending operation (its event is set; the result is
// ERROR_OPERATION_ABORTED). Any thread may call these.

#include "Platform/KyrOverlapped.h"
#include "Platform/KyrWinTypes.h"

constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
constexpr DWORD PIPE_WAIT = 0x00000000;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr DWORD ERROR_PIPE_LISTENING = 536;

constexpr DWORD KYR_PIPE_MAX_MESSAGE = 65536;

// Creates the server instance. A name that a live server holds fails: ERROR_ACCESS_DENIED with
// FILE_FLAG_FIRST_PIPE_INSTANCE, else ERROR_PIPE_BUSY; a name without the "\\.\pipe\" prefix gives
// ERROR_INVALID_NAME. Only message mode is offered (ERROR_NOT_SUPPORTED otherwise); the buffer
// sizes are accepted as hints. defaultTimeoutMs is what KyrWaitNamedPipe uses by default.
// INVALID_HANDLE_VALUE on failure, last error set.
HANDLE KyrCreateNamedPipe(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                          DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeoutMs);

// Waits for a client. A client that connected since the pipe was created is taken at once: false
// with ERROR_PIPE_CONNECTED (the event is not set then, as on Win32). Otherwise false with
// ERROR_IO_PENDING, or, without an OVERLAPPED record, blocks and returns true.
bool KyrConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// The client end: ERROR_FILE_NOT_FOUND when no server has the name, ERROR_PIPE_BUSY when its
// instance already serves a client. INVALID_HANDLE_VALUE on failure.
HANDLE KyrOpenPipeClient(const char* name);

// Waits up to timeoutMs (NMPWAIT_USE_DEFAULT_WAIT: the server's default) until the server instance
// can take a client. ERROR_FILE_NOT_FOUND at once when no server has the name, ERROR_SEM_TIMEOUT
// when the wait ends.
bool KyrWaitNamedPipe(const char* name, DWORD timeoutMs);

// One message in, one message out; read/written (may be null) get the byte count of an operation
// that completed at once.
bool KyrReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
bool KyrWritePipe(HANDLE pipe, const void* data, DWORD size, DWORD* written, OVERLAPPED* overlapped);

// The result of the handle's latest operation started with this record: ERROR_IO_INCOMPLETE while
// it runs (wait false); with wait true it blocks until the operation completes.
bool KyrGetOverlappedResult(HANDLE pipe, OVERLAPPED* overlapped, DWORD* transferred, bool wait);
