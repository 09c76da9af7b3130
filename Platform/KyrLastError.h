#pragma once
// The calling thread's Win32-style error code, and the one mapping from errno to it.
// Every Platform call that fails sets it; callers read it right after the failing call.

#include <string>

#include "Platform/KyrWinTypes.h"

DWORD KyrGetLastError();
void KyrSetLastError(DWORD code);

// Maps an errno value to the Win32 code that the same failure has on Windows.
DWORD KyrWin32FromErrno(int err);

// Maps an errno value to the Winsock code of the same failure (socket calls).
DWORD KyrWsaFromErrno(int err);

// Sets the last error from errno (as mapped above) and returns the code; the errno is kept beside it.
DWORD KyrSetLastErrorFromErrno(int err);

// The errno the last error was set from, 0 when it was set as a code. Setting the same code again
// keeps it, so a caller that saves the error around a log line and restores it keeps the cause.
int KyrGetLastErrno();
// Puts back a last error and its errno as KyrGetLastError and KyrGetLastErrno gave them, for code that
// must fail and recover on its own without touching its caller's failure.
void KyrRestoreLastError(DWORD code, int err);

// Whether an access denied (ERROR_ACCESS_DENIED, with the errno it was set from, 0 when unknown) came
// from access rights, which their owner (or a repair of rights) may change, rather than from the
// system itself, which no right changes: EPERM (an immutable or append-only entry) or EROFS (a
// read-only file system). Other codes are no access denied: false.
bool KyrIsRightsDenial(DWORD code, int err);

// An error in words a player can act on, with its code: the system's text of the errno when one is
// known ("No space left on device (error 112)"), else the text of the Win32 or Winsock code
// ("connection refused (error 10061)"), else "system error 1234".
std::string KyrDescribeError(DWORD code, int err = 0);
// The calling thread's last error (and its errno) in those words.
std::string KyrDescribeLastError();
