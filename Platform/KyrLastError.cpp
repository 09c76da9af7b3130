/*
 * Keeps a Win32-style error code together with the errno behind it for each thread, maps errno
 * values to Win32 and Winsock codes, and puts the pair into words. KyrSetLastErrorFromErrno stores
 * both halves, KyrSetLastError only a code, and KyrRestoreLastError a pair saved earlier. The two
 * thread-local values are the only state that changes, so no locking is needed and a failure is
 * visible only on the thread that had it.
 */
#include "Platform/KyrLastError.h"

#include <cerrno>
#include <cstring>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;
// Belongs to t_lastError; 0 means that no errno is known for that code.
thread_local int t_lastErrno = 0;

// The codes whose failures a player meets: files and the connection to a server.
struct SCodeText
{
    DWORD code;
    const char* text;
};
// Used only when no errno is known, and searched from the top, so the first entry for a code wins.
const SCodeText kCodeTexts[] = {
    {ERROR_FILE_NOT_FOUND, "file not found"},
    {ERROR_PATH_NOT_FOUND, "path not found"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_WRITE_PROTECT, "the medium is write-protected"},
    {ERROR_NOT_READY, "input/output error"},
    {ERROR_SHARING_VIOLATION, "the file is in use"},
    {ERROR_HANDLE_DISK_FULL, "the disk is full"},
    {ERROR_DISK_FULL, "the disk is full"},
    {ERROR_FILENAME_EXCED_RANGE, "the name is too long"},
    {ERROR_DIRECTORY, "a folder stands where a file is expected"},
    {ERROR_CANT_RESOLVE_FILENAME, "a symbolic link stands in the path"},
    {WSAETIMEDOUT, "the connection timed out"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAEHOSTUNREACH, "host unreachable"},
    {WSAENETUNREACH, "network unreachable"},
    {WSAECONNRESET, "connection reset"},
    {WSAEADDRNOTAVAIL, "the address is not available"},
    {WSAHOST_NOT_FOUND, "no such host"},
    {11002, "the host name could not be resolved now"}, // WSATRY_AGAIN
    {11003, "the host name could not be resolved"},     // WSANO_RECOVERY
    {11004, "the host has no address"},                 // WSANO_DATA
};

} // namespace

DWORD KyrGetLastError() { return t_lastError; }

void KyrSetLastError(DWORD code)
{
    // Compared before the code is overwritten. After EACCES gave ERROR_ACCESS_DENIED, setting
    // ERROR_ACCESS_DENIED again keeps EACCES, while setting ERROR_FILE_NOT_FOUND drops it, as it
    // would no longer explain the code.
    if (code != t_lastError)
        t_lastErrno = 0;
    t_lastError = code;
}

int KyrGetLastErrno() { return t_lastErrno; }

// Writes both halves whatever was there before; KyrSetLastError alone would lose the saved errno
// once another code had been set in between.
void KyrRestoreLastError(DWORD code, int err)
{
    t_lastError = code;
    t_lastErrno = err;
}

std::string KyrDescribeError(DWORD code, int err)
{
    const std::string number = std::to_string(code);
    if (err != 0) {
        char buffer[128];
        // The GNU strerror_r returns the text, which may or may not be the buffer.
        const char* text = strerror_r(err, buffer, sizeof(buffer));
        // Copied into a string before returning, since the text may lie in the local buffer.
        return std::string(text) + " (error " + number + ")";
    }
    for (const SCodeText& entry : kCodeTexts) {
        if (entry.code == code)
            return std::string(entry.text) + " (error " + number + ")";
    }
    return "system error " + number;
}

// EACCES, EPERM and EROFS all become ERROR_ACCESS_DENIED in KyrWin32FromErrno, so the code alone
// cannot tell them apart and the errno has to decide. An unknown errno counts as a matter of
// rights.
bool KyrIsRightsDenial(DWORD code, int err)
{
    return code == ERROR_ACCESS_DENIED && (err == 0 || err == EACCES);
}

std::string KyrDescribeLastError() { return KyrDescribeError(t_lastError, t_lastErrno); }

// Several errno values share one code, so the way back is ambiguous; that is why the errno is
// stored as well. Values not listed become ERROR_INVALID_FUNCTION.
DWORD KyrWin32FromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ETXTBSY:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    // EAGAIN has the same value on Linux and is covered here; a label of its own would be a
    // duplicate case.
    case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EISDIR: return ERROR_DIRECTORY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFAULT: return ERROR_NOACCESS;
    case ECONNRESET:
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case EIO: return ERROR_NOT_READY;
    default: return ERROR_INVALID_FUNCTION;
    }
}

// For socket calls, where the same errno can need another code: EPIPE is WSAECONNRESET here but
// ERROR_BROKEN_PIPE in KyrWin32FromErrno. Values not listed become WSAEINVAL. It only translates
// and leaves the last error untouched.
DWORD KyrWsaFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // Winsock's own code for an aborted operation has the same value as this Win32 one.
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    default: return WSAEINVAL;
    }
}

// Stores the pair directly, because KyrSetLastError can only keep or clear an errno. The caller
// passes errno before any other call can change it; 0 resets the pair to success.
DWORD KyrSetLastErrorFromErrno(int err)
{
    DWORD code = KyrWin32FromErrno(err);
    t_lastError = code;
    t_lastErrno = err;
    return code;
}
