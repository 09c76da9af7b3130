#pragma once
// Who holds a file open for writing: whether anyone does (a read lease, which the system grants only
// where nobody does), and which processes of users that the caller does not trust do (root reads
// every process's descriptors and mappings in /proc). A folder that others could write until now may
// have a writer's descriptor in it, opened while he could, that outlives every later change of the
// file's rights; the file is made anew for such a writer only, never for a writer the folder trusts,
// whose bytes would be lost.
// Free functions; any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <vector>

// Whether a process holds the open regular file (read-only descriptor; root may ask of any file,
// others of their own) open for writing or mapped for writing: held. A writer who opens it while it
// is asked counts as one. Taking the lease never ends the process: a writer that meets it makes the
// system send SIGIO, which is ignored from the first question on (unless the process handles it
// itself). False with errno set when it cannot be told.
bool KyrWriterHoldsFile(int fd, bool& held);

// One file asked about, by its device and inode.
struct SKyrHeldFile
{
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    // A pipe: any descriptor counts (what he reads is what a reader of the folder's name would have
    // read, and what he writes it would read); else only one open for writing or a writable shared
    // mapping.
    bool m_anyOpen = false;
    // What was found: held by a process not all of whose user ids are trusted, the first such; or
    // by one whose descriptors could not be read (m_known false).
    bool m_held = false;
    bool m_known = true;
    pid_t m_pid = 0;
    uid_t m_uid = 0;
};

// Looks through every process but those whose user ids (real, effective, saved and of the file
// system) the predicate trusts, each of its threads' descriptor tables and its mappings, for the
// files; each gets what was found. A process that leaves meanwhile holds nothing; one whose
// descriptors cannot be read may hold any of them. False with errno set when the processes cannot be
// listed.
bool KyrFindUntrustedHolders(std::vector<SKyrHeldFile>& files, const std::function<bool(uid_t)>& trusts);
