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

// Writes the dump file `name` into the sub-folder `subfolder` of `folder` (a single name; the folder
// with '\' or '/'), making the sub-folder when it is missing: the comment (may be null), the
// exception (may be null), the calling thread's registers and backtrace, the threads and the memory
// map of the process, replacing an existing file. Only `folder` is resolved as the system resolves
// paths; the sub-folder and the file are opened beneath it without following a link, and a link
// found in the place of either is removed (the link itself, never what it names) and the real one
// made there, so a link planted in the install folder never leads a dump elsewhere. True when the
// whole file was written and flushed.
bool KyrCrashWriteDumpFile(const wchar_t* folder, const wchar_t* subfolder, const wchar_t* name, const char* comment,
                           const SKyrExceptionInfo* exception);
