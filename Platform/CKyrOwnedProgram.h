#pragma once
// CKyrOwnedProgram: a program (or library) file of a folder that other users may write (the install folder after
// the grant to group users), held open so that what is checked is what runs.
//
// Open finds the file beneath the folder without following a link (a ".." or a link on the way
// refuses) and without blocking: a pipe, a device or another process's lease in its place refuses
// instead of holding the caller. Own then makes this process's user the only one who can change it:
// the file becomes this user's, loses every write right but its owner's (mode bits and access list;
// set-id bits go too), and is refused while any process still holds it open for writing (a read
// lease is granted only when none does). Those who play from the folder keep reading and running
// it: its access list is replaced by one that gives the folder's owner and those the folder is
// shared with (KyrSharingOf: the grant's group) read, and run where the file may be run; its owning
// group (which stays) and others keep the read and run the mode gave them. From that moment on its
// bytes change only through this user, whatever happens to the names on its path. ReadAt reads them
// for a check; Start runs that very file from its descriptor (KyrCreateProcessFromFile), and Load
// loads it as a library the same way, never what its path names by then.
//
// A file with more than one name is refused before anything of it is changed: another name may lie
// outside the folder, and making such a file this user's own would take it from its owner. So is a
// file whose name changed while its names were counted (CKyrNameCount): a second name given to it
// and taken away again may leave it one name, and that one elsewhere. TakeItsName then gives the
// name in the folder a file of its own with the same bytes (the other names keep the old file), to be
// owned and checked as any.
// One thread at a time; the descriptor closes with the object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrWinTypes.h"

class CKyrOwnedProgram
{
public:
    CKyrOwnedProgram() = default;
    ~CKyrOwnedProgram();
    CKyrOwnedProgram(const CKyrOwnedProgram&) = delete;
    CKyrOwnedProgram& operator=(const CKyrOwnedProgram&) = delete;

    // relative: UTF-8, '\' or '/' separated, below folder (which is resolved as the system does).
    // False with Why() and the last error set.
    [[nodiscard]] bool Open(const std::string& folder, const std::string& relative);
    // See above. False with Why() and the last error set (ERROR_SHARING_VIOLATION while a writer
    // holds it); the owner and rights may already have changed then.
    [[nodiscard]] bool Own();
    // Whether Own refused the file for its other names (not for a name that changed meanwhile).
    bool HasMoreNames() const { return m_moreNames; }
    // Makes the opened file anew at its name (KyrRemakeFile: a copy of its bytes, owner, rights and
    // attributes takes the name; its other names keep the old file, unchanged) and holds the new one,
    // not yet owned. False with Why() and the last error set; the name then names what it named.
    [[nodiscard]] bool TakeItsName();
    // The file's length when it was owned (or opened).
    int64_t GetSize() const { return m_size; }
    // Reads exactly size bytes at offset; false (last error set) on a failure or a short read.
    [[nodiscard]] bool ReadAt(int64_t offset, void* buffer, size_t size) const;
    // Starts the held file with the arguments (the first is the child's argv[0]) in the folder (empty:
    // the caller's). The handle and the id, or null with the last error set.
    HANDLE Start(const std::vector<std::string>& arguments, const std::string& currentDirectory, DWORD* processId) const;
    // Loads the held file as a library into this process (KyrLoadLibraryFromFile): the handle, or
    // null with the loader's message in error.
    void* Load(std::string& error) const;
    // What the last failure was, in words ("another process holds it open for writing").
    const std::string& Why() const { return m_why; }

private:
    bool Fail(const char* why, int err);
    void Close();

    int m_fd = -1;
    // The file's folder (O_PATH) and its name there, as Open found them.
    int m_folder = -1;
    std::string m_name;
    int64_t m_size = 0;
    bool m_moreNames = false;
    // Who may change the folder the file was opened in, when it was opened.
    SKyrFolderSharing m_sharing;
    std::string m_why;
};
