#pragma once
// IKyrFileSystem: the narrow file-system interface under the file wrappers of Utils (CKyrFile,
// CKyrDirectory, CKyrFileFinder) and the XML documents. Its shape is the Win32 calls those wrappers
// make; CKyrPosixFileSystem implements it over POSIX. Tests swap in a fake through KyrSetFileSystem
// to inject failures (sharing violations, denied access, a full disk) and to let the pauses of the
// retry loops advance the test clock.
//
// Paths are wide and may use '\' or '/' as separators; the implementation converts them to UTF-8
// with '/' at the system call. Every call that fails returns false (or INVALID_HANDLE_VALUE, or
// null for OpenStdio) and sets the Win32 error code as the last error (KyrGetLastError).
// Implementations keep no per-call state: any thread may call them; a handle is used by one thread
// at a time.

#include <cstdint>
#include <cstdio>
#include <string>

#include "Platform/KyrWinTypes.h"

// One entry of a folder listing.
struct WIN32_FIND_DATAW
{
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime{}; // birth time where the file system keeps one, else the last write
    FILETIME ftLastAccessTime{};
    FILETIME ftLastWriteTime{};
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    std::wstring cFileName;
};

// One piece of a gathered write (WriteFileAt).
struct SKyrWriteBuffer
{
    const void* data;
    size_t size;
};

// An access flag of OpenFile (a bit Win32 leaves reserved) for files that are their owner's: with
// createAlways the file is always made new with mode 0600 and then opened to those its folder's
// grant names (KyrOpenToGrant; below a protected folder only those the protected folder is shared
// with, whatever a folder on the way passes on), never an existing file reused, so that no descriptor another
// user opened on a file planted at the path reaches what is written. A file at the path is removed
// first; a link there is refused (ERROR_CANT_RESOLVE_FILENAME), wherever the path lies.
constexpr DWORD KYR_FILE_PRIVATE = 0x08000000;

class IKyrFileSystem
{
public:
    virtual ~IKyrFileSystem() = default;

    // Attributes of the path itself: a symbolic link reports FILE_ATTRIBUTE_REPARSE_POINT (plus
    // FILE_ATTRIBUTE_DIRECTORY when it points to a folder) and is never followed further.
    // A missing file gives ERROR_FILE_NOT_FOUND, a missing folder on the way ERROR_PATH_NOT_FOUND.
    virtual bool GetAttributes(const std::wstring& path, DWORD& attributes) = 0;
    // FILE_ATTRIBUTE_READONLY clears the write permissions, anything else (FILE_ATTRIBUTE_NORMAL)
    // gives the owner write permission back. A symbolic link is left alone (success).
    virtual bool SetAttributes(const std::wstring& path, DWORD attributes) = 0;
    // Moves a file or folder, replacing an existing file at the destination. A file moved to another
    // file system is copied, flushed to disk and then unlinked.
    virtual bool MoveFile(const std::wstring& from, const std::wstring& to) = 0;
    // Deletes a file or a symbolic link (never its target); a folder gives ERROR_ACCESS_DENIED.
    virtual bool DeleteFile(const std::wstring& path) = 0;
    // A missing parent gives ERROR_PATH_NOT_FOUND, an existing entry ERROR_ALREADY_EXISTS.
    virtual bool CreateDirectory(const std::wstring& path) = 0;
    // Removes an empty folder, or a symbolic link itself; a file gives ERROR_DIRECTORY.
    virtual bool RemoveDirectory(const std::wstring& path) = 0;
    // Gives an existing file a second name (a hard link; of a symbolic link, the link itself). An
    // existing entry at link gives ERROR_ALREADY_EXISTS, a missing file ERROR_FILE_NOT_FOUND, a file
    // system or file that takes no further link ERROR_NOT_SUPPORTED.
    virtual bool CreateHardLink(const std::wstring& existing, const std::wstring& link) = 0;
    // Gives `to` the access rights (read, write, run; owner, group, others) of `from`. Symbolic
    // links are left alone (success).
    virtual bool CopyFileMode(const std::wstring& from, const std::wstring& to) = 0;
    // Lets whoever may read the file also run it. A symbolic link is left alone (success).
    virtual bool SetExecutable(const std::wstring& path) = 0;

    // Opens a file (GENERIC_READ and/or GENERIC_WRITE); createAlways creates or truncates it, else
    // the file must exist. Share modes have no meaning here and are ignored. Only regular files are
    // opened: a folder, a pipe or a device gives ERROR_ACCESS_DENIED (without waiting for a pipe's
    // other end). With KYR_FILE_PRIVATE in access, createAlways makes the file new (below).
    // Returns INVALID_HANDLE_VALUE on failure.
    virtual HANDLE OpenFile(const std::wstring& path, DWORD access, bool createAlways, DWORD shareMode) = 0;
    virtual bool GetFileSize(HANDLE file, int64_t& size) = 0;
    // origin: FILE_BEGIN, FILE_CURRENT or FILE_END.
    virtual bool SetFilePointer(HANDLE file, int64_t offset, DWORD origin, int64_t& newPosition) = 0;
    // Reads until size bytes are in or the file ends (done < size only at the end of the file).
    virtual bool ReadFile(HANDLE file, void* buffer, DWORD size, DWORD& done) = 0;
    // Writes all size bytes unless an error stops it (done tells how many went out before it).
    virtual bool WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD& done) = 0;
    // Cuts the file at the current position.
    virtual bool SetEndOfFile(HANDLE file) = 0;
    virtual bool FlushFile(HANDLE file) = 0;
    // Closes the handle (it is gone whatever the result).
    virtual bool CloseFile(HANDLE file) = 0;
    // Writes the buffers one after another from offset on, in one call where the system allows it,
    // without using or moving the file position; all of them unless an error stops it (done tells
    // how many bytes went out before it). Their total must fit in a DWORD.
    virtual bool WriteFileAt(HANDLE file, int64_t offset, const SKyrWriteBuffer* buffers, int count,
                             DWORD& done) = 0;
    // Puts the file's data on disk together with what is needed to read it back (its size, its
    // allocation), not its times: what a later write that vouches for the data needs. FlushFile
    // stays for a file whose metadata matters (a replaced file, a store written in place).
    virtual bool FlushFileData(HANDLE file) = 0;

    // Lists the folder of the pattern (its part before the last separator, or the current folder)
    // for names matching the last part ('*' and '?' wildcards, letter case ignored). Entries are
    // described by lstat: symbolic links are reported as links and never followed. No match gives
    // ERROR_FILE_NOT_FOUND, a missing folder ERROR_PATH_NOT_FOUND. Returns INVALID_HANDLE_VALUE on
    // failure.
    virtual HANDLE FindFirst(const std::wstring& pattern, WIN32_FIND_DATAW& entry) = 0;
    // The next match; the end of the listing gives ERROR_NO_MORE_FILES.
    virtual bool FindNext(HANDLE search, WIN32_FIND_DATAW& entry) = 0;
    virtual bool FindClose(HANDLE search) = 0;

    // A C stream on the path (fopen modes); null with errno set on failure. Used by the XML parser.
    virtual FILE* OpenStdio(const std::wstring& path, const char* mode) = 0;

    // Waits between two attempts of a retry loop. Blocks the calling thread.
    virtual void Pause(double seconds) = 0;
};

// The file system in use: the POSIX one unless a test installed another.
IKyrFileSystem& KyrFileSystem();
// The POSIX file system (what KyrFileSystem gives without a replacement).
IKyrFileSystem& KyrDefaultFileSystem();
// Installs a replacement (null restores the default); returns the one that was in use. The caller
// keeps the replacement alive until it is removed again.
IKyrFileSystem* KyrSetFileSystem(IKyrFileSystem* fileSystem);

// Protects a folder (the install folder) from links planted in it: until the matching
// KyrUnprotectFolder, every operation of the POSIX file layer and of the access repair on a path
// below it resolves the path beneath the folder without following any symbolic link, the last
// component included; a link on the way fails with ERROR_CANT_RESOLVE_FILENAME, a link as the last
// component is acted on itself (deleted, renamed, listed) or refused (opened, its mode or owner
// changed). Counted: two protections of one folder need two releases. The folder itself is
// resolved as usual. Any thread.
void KyrProtectFolder(const std::wstring& folder);
void KyrUnprotectFolder(const std::wstring& folder);

// One protection of a folder held from Protect until the object goes or protects another folder
// (an empty one: none). One owner; not copied.
class CKyrFolderProtection
{
public:
    CKyrFolderProtection() = default;
    ~CKyrFolderProtection() { Protect(std::wstring()); }
    CKyrFolderProtection(const CKyrFolderProtection&) = delete;
    CKyrFolderProtection& operator=(const CKyrFolderProtection&) = delete;

    void Protect(const std::wstring& folder);

private:
    std::wstring m_folder;
};

// Whether a file that begins with these bytes is a program this system runs by its rights alone
// (an ELF image, or a script naming its interpreter with "#!").
bool KyrIsProgramImage(const char* head, size_t size);

// The path as the system call takes it: UTF-8 with '/' separators.
std::string KyrNativePath(const std::wstring& path);

// Why the system denied a removal or change of the entry that failed with access denied (code and
// err as KyrGetLastError and KyrGetLastErrno gave them) where no user's rights did: its words for the
// error, and the attribute that keeps every user, root too, from changing the entry where one does
// (the immutable or append-only attribute, chattr +i or +a, of the entry itself or of its folder):
// "Operation not permitted (error 5): the entry is immutable". Empty for another error, and where
// access rights denied it (KyrIsRightsDenial): those of the entry's owner or its folder's. The path is resolved as
// the file layer resolves it, a link at the path looked at itself.
std::string KyrSystemDenial(const std::wstring& path, DWORD code, int err);
