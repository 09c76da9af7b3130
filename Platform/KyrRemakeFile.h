#pragma once
// Makes a file anew at its name: a fresh file with the same bytes, owner, group, access list (or
// mode), extended attributes and times takes the name in one atomic exchange, and the old file loses
// that name (other names it has keep it, unchanged). Whoever held the old file open keeps a
// descriptor of a file the folder no longer names; what he writes through it nobody reads at the
// name. Used where a file of an install folder must be one whose every descriptor is known: one an
// outsider may hold open for writing, or a program of more names that root is to check and start.
// Free functions; any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "Platform/KyrScopedFd.h"

// folder: the descriptor of the file's folder (O_PATH will do); name: its name there; fd: the file,
// open for reading; info: its fstat, taken after every change of its rights. The copy gets mode
// (its permission and set-id bits) where the file system keeps no access lists, else the file's
// list as it stands now and the set-id bits of mode. made gets the new file, open read-only. False
// with errno set and why in words; then the name still names the file it named, and nothing is left
// beside it (but where the new file, in place already, cannot be opened again: then made is empty).
bool KyrRemakeFile(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrScopedFd& made,
                   std::string& why);

// The same in two steps, for many files at once: the copies are all made first, and the wait for
// their bytes to reach the disk (before a copy may take a name) is then paid about once for all.
struct SKyrFreshCopy
{
    std::string m_name; // beside the file
    SKyrScopedFd m_fd;
};
// Makes the copy beside the file and starts the writing of its bytes; false (nothing left) as above.
bool KyrCopyBeside(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrFreshCopy& copy,
                   std::string& why);
// Waits for the copy's bytes to reach the disk and puts it in the file's place, as above; the copy is
// gone from beside the file either way.
bool KyrPutInPlace(int folder, const char* name, const struct stat& info, SKyrFreshCopy& copy, SKyrScopedFd& made,
                   std::string& why);

// The same for a pipe (fd: an O_PATH descriptor of it): a fresh pipe with its owner, group and list
// (or mode) takes its name. A pipe holds no bytes; whoever held the old one open talks to nobody who
// opens the name afterwards.
bool KyrRemakePipe(int folder, const char* name, int fd, const struct stat& info, mode_t mode, SKyrScopedFd& made,
                   std::string& why);
