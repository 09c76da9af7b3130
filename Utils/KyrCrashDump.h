#pragma once
// The crash-dump writer: writes a dump file into "!dmp" below the environment's root folder, named
// after the program, the build version, the UTC time and the process id, e.g.
// "start(31.2191)_utc0305_090702_p4242.dmp". Safe to call in a damaged process (from a signal
// handler, after a fault): texts are built in fixed buffers with own helpers, nothing is allocated,
// and the only environment call is GetRootFolder. Any thread may call it.

#include <cstddef>
#include <cstdint>

#include "Platform/KyrClock.h"
#include "Platform/KyrCrashHandler.h"

// Capacity, in wide characters, of the buffers that hold the dump's name and its path.
constexpr size_t KYR_DUMP_PATH_CHARS = 260;

// Builds the dump's file name from the program path (may be null: unreadable), the UTC time and the
// process id. False when the name does not fit the buffer.
bool KyrBuildCrashDumpName(wchar_t (&name)[KYR_DUMP_PATH_CHARS], const wchar_t* programPath,
                           const SKyrCalendarTime& utc, uint32_t processId);

// Writes a dump with the comment (may be null) and the exception (may be null). True when the dump
// was written; false (nothing written) without a root folder, when the name or the path would not
// fit its buffer, or when the file cannot be written.
bool KyrWriteCrashDump(const char* comment, const SKyrExceptionInfo* exception);
