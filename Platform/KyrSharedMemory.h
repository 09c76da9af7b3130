#pragma once
// Named shared memory with the contract of Win32 file mappings backed by the paging file: a
// mapping exists while some handle (or a view mapped from one) is held, in this process or another;
// creating a name that exists opens it. A segment left behind by a process that crashed is
// recognised as stale and replaced by a fresh, zero-filled one.
//
// Mechanism: one file per name in the user's runtime folder (KyrRuntimeDir.h, mode 0700), mapped
// shared. Every holder keeps a shared lock on its first byte; a creator that can take the lock
// exclusively knows that nobody holds the block, and the last holder empties the file. No other
// user can see, make first or hold a name: the folder is closed to them. Handles are closed with
// KyrCloseHandle and are not for waits. Every function may be called from any thread.

#include <cstddef>

#include "Platform/KyrWinTypes.h"

constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_EXECUTE = 0x0020;

// Creates a read-write mapping of size bytes, or opens the existing one of that name (then the
// last error is ERROR_ALREADY_EXISTS after a successful return, and the size is the existing one's).
// Null on failure, last error set.
HANDLE KyrCreateFileMapping(const char* name, DWORD size);
// Opens an existing mapping; access FILE_MAP_READ, or with FILE_MAP_WRITE for a writable handle.
// ERROR_FILE_NOT_FOUND when no process holds a mapping of that name.
HANDLE KyrOpenFileMapping(DWORD access, const char* name);

// Maps bytes (0: the whole mapping) from offset 0 with the FILE_MAP_* access; null on failure
// (ERROR_ACCESS_DENIED for write access through a read-only handle, ERROR_INVALID_PARAMETER for
// more bytes than the mapping holds).
void* KyrMapViewOfFile(HANDLE mapping, DWORD access, size_t bytes);
// Unmaps a view; ERROR_INVALID_ADDRESS (487) for an address that is not a view.
bool KyrUnmapViewOfFile(const void* view);
