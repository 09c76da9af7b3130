#pragma once
// The calling thread's Win32-style error code, and the one mapping from errno to it.
// Every Platform call that fails sets it; callers read it right after the failing call.

#include "Platform/KyrWinTypes.h"

DWORD KyrGetLastError();
void KyrSetLastError(DWORD code);

// Maps an errno value to the Win32 code that the same failure has on Windows.
DWORD KyrWin32FromErrno(int err);

// Maps an errno value to the Winsock code of the same failure (socket calls).
DWORD KyrWsaFromErrno(int err);

// Sets the last error from errno (as mapped above) and returns the code.
DWORD KyrSetLastErrorFromErrno(int err);
