#pragma once
// The crash-dump file and the facts its name needs, for use inside a damaged process: every
// function here uses async-signal-safe system calls only, allocates nothing and takes no lock, so it
// may run in a signal handler on the alternate stack. The file format is described in
// docs/CrashDumpFormat.md.

#include <cstddef>
#include <cstdint>

#include "Platform/KyrClock.h"
#include "Platform/KyrCrashHandler.h"

// The program file's full path as wide text; false when it cannot be read or does not fit.
bool KyrCrashGetProgramPath(wchar_t* buffer, size_t capacity);

// The current UTC date and time from the system clock.
bool KyrCrashGetUtcTime(SKyrCalendarTime& out);

// Creates one folder (path with '\' or '/'); false when it could not be created, also when it exists.
bool KyrCrashCreateDirectory(const wchar_t* path);

// Writes the dump file at path (replacing an existing file): the comment (may be null), the
// exception (may be null), the calling thread's registers and backtrace, the threads and the memory
// map of the process. True when the whole file was written and flushed.
bool KyrCrashWriteDumpFile(const wchar_t* path, const char* comment, const SKyrExceptionInfo* exception);
