#pragma once
// CKyrFile: static path operations (existence, attributes, move and delete with wait-and-retry,
// whole-file read and write, parent folder and extension of a path) plus an object that owns one
// open file. Everything goes through the file layer (Platform/KyrFileSystem.h); paths are wide and
// may use '\' or '/'. Failures return false, -1 or an empty text, log one line with the Win32 error
// code and, where said, leave that code as the last error (KyrGetLastError).
//
// The static operations may run on any thread; Move and Delete block for up to their time limit.
// A CKyrFile object belongs to one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrFileSystem.h"
#include "Platform/KyrWinTypes.h"

class CKyrFile
{
public:
    CKyrFile() = default;
    ~CKyrFile();
    CKyrFile(const CKyrFile&) = delete;
    CKyrFile& operator=(const CKyrFile&) = delete;

    // The calling thread's last failed operation of this class in words, with its path and system
    // error ("cannot write '/games/x/a.pak': No space left on device (error 112)"); forgotten by the
    // call. Empty when none failed since the last call.
    static std::string TakeLastFailure();
    // Puts a taken failure back, for code that makes attempts of its own around a failed operation
    // (a repair) whose failures must not hide the operation's.
    static void RestoreLastFailure(std::string failure);
    // Keeps a failed operation on the path ("cannot create the folder") with the thread's last error
    // as the thread's last failure; for the file layer's neighbours (folders). Right after the
    // failing call, before its log line.
    static void NoteFailure(const char* operation, const std::wstring& path);

    // True when the path exists (a missing file or folder is no error); other errors are logged.
    static bool Exists(const std::wstring& path);
    // exists tells whether the path exists; false only for errors other than a missing path.
    static bool GetAttributes(const std::wstring& path, bool& exists, DWORD* attributes);
    static bool SetNormalAttributes(const std::wstring& path);
    // Moves (renames) a file, replacing the destination. While the system reports the file as locked
    // (access denied 5, sharing violation 32) it tries again every 0.1 s until maxWaitSeconds of the
    // environment's clock have passed; 0 or less means one attempt.
    static bool Move(const std::wstring& file, const std::wstring& newFile, bool clearSourceAttributes,
                     double maxWaitSeconds);
    // Deletes a file with the same retry rule as Move; okIfMissing makes a missing file a success.
    static bool Delete(const std::wstring& path, bool clearAttributes, bool okIfMissing, bool verbose,
                       double maxWaitSeconds);
    // Where the program keeps a file of its own, a symbolic link found in the file's place is removed
    // (the link itself, never what it names), with a warning naming it, so that the file is made
    // there again rather than written through the link (below a protected folder the file layer
    // refuses to follow it). True when no link stands there any more (a missing path included);
    // removed (may be null) tells whether one was removed.
    static bool RemoveLink(const std::wstring& path, bool* removed = nullptr);
    // Deletes without logging; a missing file counts as deleted.
    static bool ForceDelete(const std::wstring& path);
    // The whole file; false when it cannot be read completely or does not fit in memory.
    static bool ReadAll(const std::wstring& path, std::vector<char>& out);
    // Creates or truncates the file and writes all of data.
    static bool WriteAll(const std::wstring& path, const std::vector<char>& data);
    // Whether the path names something strictly below the folder (either separator after it).
    static bool IsBelow(const std::wstring& folder, const std::wstring& path);
    // The text after the last '.' of the last path component; empty without one.
    static std::wstring GetExtension(const std::wstring& path);
    // The path before its last separator; a drive root keeps its backslash ("C:\a" -> "C:\") and
    // has no parent itself.
    static std::wstring GetParentFolder(const std::wstring& path);

    // Opens the file (GENERIC_READ / GENERIC_WRITE); createAlways creates or truncates it. An open
    // file is closed first. A failure is logged at error level when logAsError, else as a line.
    bool Open(const std::wstring& path, DWORD access, bool createAlways, DWORD shareMode, bool logAsError);
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    const std::wstring& GetPath() const { return m_path; }
    // -1 on failure.
    int64_t GetSize();
    // origin 0, 1, 2: from the beginning, the current position, the end. -1 on failure.
    int64_t Seek(int64_t offset, int origin);
    // Bytes written (all of them unless an error stopped it), -1 on failure.
    int Write(const void* buffer, int size);
    // Bytes read (fewer only at the end of the file, 0 there), -1 on failure.
    int Read(void* buffer, int size);
    bool SetEndOfFile();
    bool Flush();
    // Writes the buffers one after another from offset on in one call, leaving the position alone.
    // Bytes written (all of them unless an error stopped it), -1 on failure.
    int WriteAt(int64_t offset, const SKyrWriteBuffer* buffers, int count);
    // Flushes the data and what is needed to read it back, not the file's times (see
    // IKyrFileSystem::FlushFileData); logs as Flush does.
    bool FlushData();
    void Close();

private:
    // Set by Open; used by the owning thread only.
    std::wstring m_path;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};
