#pragma once
// KyrUpdTools: the file operations of the update engine on the install folder, under one policy:
// files that the game, a virus scanner or an indexer hold open are waited for (retried every 0.1 s
// for at most 3 s), and a file whose owner or rights keep the user out is repaired once (ownership
// taken, full access granted, normal attributes) and tried again. A missing file is reported, not
// retried. Each failure returns false with the Win32 error of the last attempt as the last error.
// Also the two tools of the launcher's restart: waiting for the previous instance to end, and the
// command line of the next one.
// Free functions; any thread may call them. The file operations block for up to their 3 s window.

#include <cstdint>
#include <string>

#include "Platform/KyrWinTypes.h"

class CKyrFile;
class CKyrFileLock;

// The install folder: the environment's root folder, empty without one.
std::wstring KyrUpdRootFolder();
// A path of the build (relative, '\' separated) in the install folder.
std::wstring KyrUpdFullPath(const std::wstring& relative);
// Whether a failure's Win32 error says that the file or its folder does not exist.
bool KyrIsMissingFileError(DWORD error);

// exists tells whether the path exists; attributes may be null. False only when the attributes
// could not be read for another reason than a missing path.
bool KyrGetAttributesWait(const std::wstring& path, bool* exists, DWORD* attributes);
// Moves source to destination, replacing an existing destination. A missing source gives
// resultWhenSourceMissing.
bool KyrMoveFileWait(const std::wstring& destination, const std::wstring& source, bool resultWhenSourceMissing,
                     bool clearSourceAttributes);
// Opens the file for writing, created or truncated. A folder or a link standing in the file's place
// below the install folder is cleared first (KyrUpdClearWrongKind).
bool KyrOpenFileForWriteWait(const std::wstring& path, CKyrFile& file);
// Opens an existing file for reading (and writing when readWrite). A folder in the file's place
// fails at once with ERROR_DIRECTORY (nothing to wait for or repair).
bool KyrOpenFileWait(const std::wstring& path, CKyrFile& file, bool readWrite, bool logAsError);
// Clears the place of a file of the update below the install folder: a folder standing there is
// removed with everything in it, a symbolic link removed itself (never what it names), each with a
// warning naming the path; a folder that cannot be removed whole (another user's, closed to this
// one) is moved aside within its own folder instead (KyrMoveAside: a name the game never reads, which
// the clean-up of unknown entries meets later), with a warning naming both paths. A file, nothing, a
// path behind a link (whose folders KyrUpdCreateFolders makes real) or a path outside the install
// folder is left alone.
// cleared (may be null) tells whether something was removed. False (last error set) when the
// removal failed.
bool KyrUpdClearWrongKind(const std::wstring& path, bool* cleared = nullptr);
// Deletes the file; a missing one counts as deleted. Access denied that the repair cannot mend fails
// at once (ERROR_ACCESS_DENIED): no wait lets this user remove what its rights keep it from.
bool KyrDeleteFileWait(const std::wstring& path);
// Deletes the folder, which must be empty; access denied as for a file.
bool KyrDeleteDirectoryWait(const std::wstring& path);
// Creates the folder and its missing parents. Below the install folder a symbolic link or a file met
// where a folder belongs is removed (the link itself, never what it names) and a folder made in its
// place (CKyrDirectory::CreateReal); a folder elsewhere is created as CKyrDirectory::Create does.
bool KyrUpdCreateFolders(const std::wstring& folder);

// Takes the install folder's lock (CKyrBuildInfo::LOCK_FILE_PATH, see CKyrFileLock, the install
// folder its owning folder: no other launcher on this folder, of any user, holds it meanwhile), its
// folder made real first (a link in its place is removed, never followed). What the lock replaced at
// its name is removed, with a warning saying why it was replaced. False (logged) when it is not
// taken: lock.Refused() says why (REFUSED_HELD: another launcher holds it), refusal in plain words;
// where a start as root in the folder would let this user take it (it is the folder's owner, one of
// those the folder is shared with, or a member of grantedGroup, which root's start grants the folder
// to), refusal says so, but only where no launcher holds the lock: refused within a second of a
// change of the lock's folders, it waits that second out (up to two seconds in all) and looks again,
// and says nothing of root's start while the folders keep changing. An empty grantedGroup: root's
// start there makes no grant that would mend anything (a fast login makes none, a file system
// without access lists takes none), and nothing is said of it.
bool KyrUpdLockFolder(CKyrFileLock& lock, std::string& refusal, const std::string& grantedGroup);
// Whether the held lock's file still stands at its name (CKyrFileLock::AtItsName); when it does not,
// cause says so in plain words: another launcher may then update the folder too.
bool KyrUpdFolderLockStays(const CKyrFileLock& lock, std::string& cause);

// Waits without limit until the process with this id has ended. True at once when it does not run
// (or cannot be opened); false only when the wait itself failed.
bool KyrWaitPreviousApplication(int processId);

// The command line of a new instance of this program: the program's path, this process's
// arguments (the value of "-old" replaced by this process's id, or "-old <id>" appended) and extra.
std::wstring KyrRestartApplication(const std::wstring& extra);
// The same from given parts: the current command line, the program's path and the process id.
std::wstring KyrBuildRestartCommandLine(const std::wstring& commandLine, const std::wstring& programPath,
                                        uint32_t processId, const std::wstring& extra);
