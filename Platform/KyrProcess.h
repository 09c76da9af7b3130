#pragma once
// Processes with Win32-shaped handles: start a program, open a running process by id, wait for it
// (the handle is a waitable object of KyrWaitable.h, signalled when the process has ended), read
// its exit code and program file; the running program's own path and current folder.
//
// Paths and arguments are UTF-8; a program or folder path may use '\' or '/'. A child started here
// is reaped by its handle, which keeps its exit code; a child killed by signal N reports the exit
// code 128 + N. A process that was only opened by id can be waited for, but its exit code is not
// available to a process that did not start it. Every function may be called from any thread.

#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// Starts arguments[0] with the arguments (the first included, as the child's argv). A program
// without a folder is looked for beside this program, in the current folder, then along PATH; a
// relative program path is taken from the caller's current folder. currentDirectory empty: the
// caller's folder. Returns the handle and the id, or null with the last error set:
// ERROR_FILE_NOT_FOUND for a missing program, ERROR_ACCESS_DENIED for a file that cannot be run,
// ERROR_DIRECTORY for a folder that does not exist.
HANDLE KyrCreateProcess(const std::vector<std::string>& arguments, const std::string& currentDirectory,
                        DWORD* processId);

// Starts the regular file open at programFile (read access is enough; it must be executable) with
// the arguments (the first is the child's argv[0]; it names nothing that is looked up), through
// execveat of the descriptor itself. What runs is that very file, whatever the path it was opened by
// names now; the child's program path (/proc/<pid>/exe) is the file's. The descriptor stays the
// caller's (a script's interpreter gets it, open, as /dev/fd/N). Errors as KyrCreateProcess, and
// ERROR_INVALID_PARAMETER for a descriptor of no regular file.
HANDLE KyrCreateProcessFromFile(int programFile, const std::vector<std::string>& arguments,
                                const std::string& currentDirectory, DWORD* processId);

// The shell's "open" of a file: an executable program is started directly with the parameters
// (already split) in the folder, as KyrCreateProcess does; a document, folder or link ("scheme:...")
// is handed to xdg-open, whose process the handle then stands for. ERROR_FILE_NOT_FOUND for a
// missing file, ERROR_NO_ASSOCIATION when nothing can open it.
HANDLE KyrShellOpen(const std::string& file, const std::vector<std::string>& parameters,
                    const std::string& directory, DWORD* processId);

// Opens a running process so that it can be waited for; ERROR_INVALID_PARAMETER for id 0 or a
// process that does not exist.
HANDLE KyrOpenProcess(DWORD processId);

// STILL_ACTIVE while the process runs, else its exit code. False with ERROR_NOT_SUPPORTED for an
// ended process that this process did not start.
bool KyrGetExitCodeProcess(HANDLE process, DWORD* exitCode);
// Ends the process at once (SIGKILL), unless it has ended; its handle then shows its end as for any
// process. False with the last error set when the system refuses.
bool KyrKillProcess(HANDLE process);
// Sends the signal (SIGTERM, SIGINT, ...) to the process, unless it has ended; false with the last
// error set when the system refuses.
bool KyrSignalProcess(HANDLE process, int signal);
// The full path of the process's program file.
bool KyrGetProcessImagePath(HANDLE process, std::string& path);

// The running program's file, absolute, as it was named when the process started (a program file
// replaced since keeps its path).
bool KyrGetModuleFileName(std::string& path);
bool KyrGetCurrentDirectory(std::string& path);
bool KyrSetCurrentDirectory(const std::string& path);
// The process's soft limit of open descriptors; 0 when it cannot be read, INT_MAX when it is above.
int KyrGetDescriptorLimit();
// Raises the soft limit of open descriptors to the hard limit. False when the system refuses (the
// last error is set); soft and hard are the limits in force afterwards (INT_MAX: above an int).
bool KyrRaiseDescriptorLimit(int& soft, int& hard);
// Ends the running process at once with the exit code, without any clean-up.
[[noreturn]] void KyrTerminateCurrentProcess(DWORD exitCode);
