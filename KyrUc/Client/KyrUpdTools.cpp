#include "KyrUc/Client/KyrUpdTools.h"

#include <functional>

#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/KyrAsideName.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrCrashHandler.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrSecurity.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWinSecurity.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

std::wstring KyrUpdRootFolder()
{
    IKyrEnv* env = KyrEnv();
    const wchar_t* root = env != nullptr ? env->GetRootFolder() : nullptr;
    return root != nullptr ? std::wstring(root) : std::wstring();
}

std::wstring KyrUpdFullPath(const std::wstring& relative) { return KyrUpdRootFolder() + L"\\" + relative; }

bool KyrIsMissingFileError(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

namespace {

constexpr double kWaitWindow = 3.0;
constexpr double kRetryPause = 0.1;

// Runs the operation under the wait policy: access denied repairs the path once and retries at
// once; a sharing violation, or access denied that the repair did not cure, is retried every 0.1 s
// until 3 s have passed since the first attempt; any other error ends it.
bool RunWithWait(const std::wstring& path, bool setNormalAttributes, const std::function<bool()>& operation)
{
    const double start = KyrNow();
    bool repaired = false;
    for (;;) {
        if (operation())
            return true;
        DWORD err = KyrGetLastError();
        if (err == ERROR_ACCESS_DENIED && !repaired) {
            // What the repair fails at is not what failed.
            std::string failure = CKyrFile::TakeLastFailure();
            bool owned = CKyrWinSecurity::TakeOwnership(path);
            bool granted = CKyrWinSecurity::GrantFullAccess(path);
            bool normal = setNormalAttributes && CKyrFile::SetNormalAttributes(path);
            CKyrFile::RestoreLastFailure(std::move(failure));
            KyrSetLastError(err);
            if (owned || granted || normal) {
                repaired = true;
                continue;
            }
        } else if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) {
            KyrSetLastError(err);
            return false;
        }
        if (KyrNow() - start >= kWaitWindow) {
            KyrSetLastError(err);
            return false;
        }
        KyrFileSystem().Pause(kRetryPause);
    }
}

// After a failed open: access denied on a folder is no lock to wait out and no right to repair, but
// a folder where a file belongs; the last error becomes ERROR_DIRECTORY. Always false (the open
// failed), with the last error kept otherwise.
bool FailedOpen(const std::wstring& path)
{
    const DWORD err = KyrGetLastError();
    DWORD attributes = 0;
    const bool folder = err == ERROR_ACCESS_DENIED && KyrFileSystem().GetAttributes(path, attributes) &&
                        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY;
    KyrSetLastError(folder ? ERROR_DIRECTORY : err);
    return false;
}

bool RepairAccess(const std::wstring& path)
{
    bool owned = CKyrWinSecurity::TakeOwnership(path);
    bool granted = CKyrWinSecurity::GrantFullAccess(path);
    return owned || granted;
}

// Removes a file or folder: one attempt (once), and where a lock may be in the way one more within
// the wait window (waited). Access denied by rights is repaired once; what the repair cannot mend
// (another user's folder keeps this user out), and what the system denies whatever the rights (an
// immutable entry, or one in an immutable folder), no wait changes, so it is answered at once, and a
// clean-up that meets many such entries is not held up by each.
bool RemoveWait(const std::wstring& path, const std::function<bool()>& once, const std::function<bool()>& waited)
{
    if (once())
        return true;
    DWORD err = KyrGetLastError();
    if (err == ERROR_ACCESS_DENIED) {
        // The system's cause stays for the caller's words: a user's access rights, or the system's
        // own refusal (an immutable entry, say; KyrSystemDenial), which no repair of rights mends.
        const int cause = KyrGetLastErrno();
        if (!KyrIsRightsDenial(err, cause) || !RepairAccess(path)) {
            KyrRestoreLastError(ERROR_ACCESS_DENIED, cause);
            return false;
        }
    } else if (err != ERROR_SHARING_VIOLATION) {
        KyrSetLastError(err);
        return false;
    }
    return waited();
}

} // namespace

bool KyrGetAttributesWait(const std::wstring& path, bool* exists, DWORD* attributes)
{
    bool found = false;
    bool ok = RunWithWait(path, false, [&] { return CKyrFile::GetAttributes(path, found, attributes); });
    if (exists != nullptr)
        *exists = ok && found;
    return ok;
}

bool KyrOpenFileForWriteWait(const std::wstring& path, CKyrFile& file)
{
    auto open = [&] {
        return RunWithWait(path, true,
                           [&] { return file.Open(path, GENERIC_WRITE, true, FILE_SHARE_READ, true) || FailedOpen(path); });
    };
    if (open())
        return true;
    // A folder or a link in the file's place is cleared, and the file made there.
    const DWORD err = KyrGetLastError();
    bool cleared = false;
    if ((err == ERROR_DIRECTORY || err == ERROR_CANT_RESOLVE_FILENAME) && KyrUpdClearWrongKind(path, &cleared) && cleared)
        return open();
    KyrSetLastError(err);
    return false;
}

bool KyrOpenFileWait(const std::wstring& path, CKyrFile& file, bool readWrite, bool logAsError)
{
    DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    return RunWithWait(path, true,
                       [&] { return file.Open(path, access, false, FILE_SHARE_READ, logAsError) || FailedOpen(path); });
}

bool KyrUpdClearWrongKind(const std::wstring& path, bool* cleared)
{
    if (cleared != nullptr)
        *cleared = false;
    if (!CKyrFile::IsBelow(KyrUpdRootFolder(), path))
        return true;
    bool exists = false;
    DWORD attributes = 0;
    if (!KyrGetAttributesWait(path, &exists, &attributes))
        return KyrGetLastError() == ERROR_CANT_RESOLVE_FILENAME; // behind a link: its folders are made real
    const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!exists || (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0))
        return true;
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "A %s stands where a file of the update belongs, it is removed. Path: %ls",
                link ? "link" : "folder", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    // The file layer resolves everything below the install folder without following a link, so the
    // folder's removal never leaves it.
    if (link ? KyrDeleteFileWait(path) : CKyrDirectory::Delete(path, true, false, false)) {
        if (cleared != nullptr)
            *cleared = true;
        return true;
    }
    if (link)
        return false;
    // What of it this user may not remove (another user's folder closed to it) need not stop the
    // update where this user may change the folder it stands in: it goes aside within that folder,
    // under a name the game never reads, for the clean-up to remove later as far as it may.
    const DWORD err = KyrGetLastError();
    const int errnoValue = KyrGetLastErrno();
    std::wstring aside;
    if (!KyrMoveAside(path, aside)) {
        KyrRestoreLastError(err, errnoValue);
        return false;
    }
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                "The folder cannot be removed whole (%s); it is moved aside to %ls, a name the game never reads. Path: %ls",
                KyrDescribeError(err, errnoValue).c_str(), KyrLogText(aside, KYR_LOG_PATH_BYTES).c_str(),
                KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
    if (cleared != nullptr)
        *cleared = true;
    return true;
}

bool KyrDeleteDirectoryWait(const std::wstring& path)
{
    const auto remove = [&path] { return CKyrDirectory::Delete(path, false, false, true); };
    return RemoveWait(path, remove, [&] { return RunWithWait(path, true, remove); });
}

bool KyrUpdCreateFolders(const std::wstring& folder) { return CKyrDirectory::CreateReal(KyrUpdRootFolder(), folder); }

bool KyrMoveFileWait(const std::wstring& destination, const std::wstring& source, bool resultWhenSourceMissing,
                     bool clearSourceAttributes)
{
    if (CKyrFile::Move(source, destination, clearSourceAttributes, 0))
        return true;
    DWORD err = KyrGetLastError();
    if (KyrIsMissingFileError(err)) {
        KyrSetLastError(err);
        return resultWhenSourceMissing;
    }
    if (err == ERROR_ACCESS_DENIED) {
        bool sourceRepaired = RepairAccess(source);
        bool destinationRepaired = RepairAccess(destination);
        if (!sourceRepaired && !destinationRepaired) {
            KyrSetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    } else if (err != ERROR_SHARING_VIOLATION) {
        KyrSetLastError(err);
        return false;
    }
    return CKyrFile::Move(source, destination, clearSourceAttributes, kWaitWindow);
}

bool KyrDeleteFileWait(const std::wstring& path)
{
    return RemoveWait(path, [&path] { return CKyrFile::Delete(path, true, true, true, 0); },
                      [&path] { return CKyrFile::Delete(path, true, true, true, kWaitWindow); });
}

namespace {

// In plain words why the lock was not taken.
std::string FolderLockRefusal(const CKyrFileLock& lock)
{
    using L = CKyrFileLock;
    const std::string file = KyrLogText(lock.Path(), KYR_LOG_PATH_BYTES);
    // Nothing at the name tells whether a launcher holds the lock, or a read lock keeps this user out,
    // and this user may not put a lock file of its own there.
    const std::string replace = lock.Maker() ? ", and this user may not replace it"
                                             : "; only a launcher of root or of the folder's owner may replace it";
    switch (lock.Refused()) {
    case L::REFUSED_HELD:
        return "another launcher holds it";
    case L::REFUSED_NOT_PERMITTED:
        return "the install folder " + CKyrStrConversion::WideToUtf8(KyrUpdRootFolder()) +
               " is not this user's to update: no launcher holds its lock, and this user may not take it";
    case L::REFUSED_UNREADABLE:
        return "the install folder's lock cannot be asked: this user may not open its file " + file;
    case L::REFUSED_MISSING:
        return "the install folder's lock cannot be asked: its file " + file + " is missing" +
               (lock.Maker() ? ", and this user may not make it"
                             : "; only a launcher of root or of the folder's owner may make it");
    case L::REFUSED_KIND:
        return "the install folder's lock cannot be asked: what stands at " + file + " is no regular file" + replace;
    case L::REFUSED_OWNER:
        return "the install folder's lock cannot be asked: its file " + file + " is user " +
               std::to_string(lock.RefusedOwner()) + "'s, whose lock counts for nothing here" + replace;
    case L::REFUSED_OPEN:
        return "the install folder's lock cannot be asked: its file " + file +
               " may be written by others than its owner and those the folder is shared with, so its lock counts "
               "for nothing" +
               replace;
    case L::REFUSED_SHAPE:
        return "the install folder's lock cannot be asked: its file " + file +
               " is no lock file (it has another name, holds data or may be run), so its lock counts for nothing" +
               replace;
    case L::REFUSED_FOLDER:
        return "the install folder's lock cannot be asked: the folder of its file " + file + " is " +
               (lock.RefusedOwner() != 0 ? "user " + std::to_string(lock.RefusedOwner()) + "'s" : std::string("no folder")) +
               ", which counts for nothing here" + replace;
    case L::REFUSED_UNWRITABLE:
        return "the install folder's lock cannot be taken: no launcher holds it, but this user may not write its "
               "file " +
               file + replace;
    case L::REFUSED_READ_LOCK:
        return "the install folder's lock cannot be taken: no launcher holds it, but another process's read lock "
               "stands on its file " +
               file + replace;
    default:
        return "the install folder's lock cannot be taken: " + KyrDescribeLastError();
    }
}

// How often a refusal that root's start would mend is looked at, and what is added to the wait
// between two looks (the change times run on a coarser clock).
constexpr int kMendLooks = 3;
constexpr double kMendMargin = 0.05;

// Whether a start as root in the folder takes away what keeps this user out: root's launcher
// replaces whatever stands at the lock's name that nobody holds with a file of root's that the
// folder's owner and those the folder is shared with may lock, and its grant shares the folder with
// the group and its owner.
bool RootsStartMends(const CKyrFileLock& lock, const std::string& grantedGroup)
{
    const CKyrFileLock::ERefused why = lock.Refused();
    return why != CKyrFileLock::REFUSED_HELD && why != CKyrFileLock::REFUSED_FAILED && !KyrGetTokenInfo().elevated &&
           !grantedGroup.empty() && (lock.Sharer() || KyrUserIsInGroup(grantedGroup));
}

// Removes what the lock replaced (it stands beside the lock file or its folder): a folder with what
// it holds, anything else itself (a second name of a file, never the file's other names). One line
// says what was replaced and why (what) and whether it is removed or, as far as its owner closed it
// to this user, left.
void RemoveReplaced(const std::string& nativePath, const std::string& what)
{
    const std::wstring replaced = CKyrStrConversion::Utf8ToWide(nativePath);
    bool exists = false;
    DWORD attributes = 0;
    const bool folder = CKyrFile::GetAttributes(replaced, exists, &attributes) && exists &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    const std::string path = KyrLogText(nativePath, KYR_LOG_PATH_BYTES);
    if (folder ? CKyrDirectory::Delete(replaced, true, false, false) : KyrDeleteFileWait(replaced)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "%s; what stood there is removed: %s", what.c_str(),
                    path.c_str());
    } else {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "%s; what stood there is left: %s, error: %i", what.c_str(),
                    path.c_str(), static_cast<int>(KyrGetLastError()));
    }
}

} // namespace

bool KyrUpdLockFolder(CKyrFileLock& lock, std::string& refusal, const std::string& grantedGroup)
{
    refusal.clear();
    // The lock makes its folder itself, where this user's lock files count: a start it refuses
    // leaves the install folder as it found it.
    const std::wstring path = KyrUpdFullPath(CKyrBuildInfo::LOCK_FILE_PATH);
    bool held = lock.TryLock(path, KyrUpdRootFolder());
    // Root's start mends a refusal only where no launcher holds the lock. A holder whose file another
    // user took from its name a moment ago may not know it yet, and a start of root's now would
    // update beside it; so such a refusal is looked at again once every holder has learnt of a change
    // of the lock's way, and a way that keeps changing gets no word of root's start.
    bool mends = !held && RootsStartMends(lock, grantedGroup);
    for (int look = 1; mends; ++look) {
        const double since = lock.SinceTheWayChanged();
        if (since >= CKyrFileLock::kNoticeSeconds)
            break;
        if (look == kMendLooks) {
            mends = false;
            break;
        }
        KyrFileSystem().Pause(CKyrFileLock::kNoticeSeconds - since + kMendMargin);
        held = lock.TryLock(path, KyrUpdRootFolder());
        mends = !held && RootsStartMends(lock, grantedGroup);
    }
    if (!held) {
        const DWORD err = KyrGetLastError();
        refusal = FolderLockRefusal(lock);
        if (mends)
            refusal += "; starting the launcher there once as root mends this";
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "The install folder's lock is not taken: %s (error %i)",
                    refusal.c_str(), static_cast<int>(err));
        KyrSetLastError(err);
        return false;
    }
    if (!lock.ReplacedFolder().empty())
        RemoveReplaced(lock.ReplacedFolder(), "The install folder's lock's folder was made anew (what stood there was "
                                              "no folder of root's or of the folder's owner)");
    if (lock.ReplacedWhy() == CKyrFileLock::REPLACED_NONE)
        return true;
    const char* why = "what stood there was no regular file";
    switch (lock.ReplacedWhy()) {
    case CKyrFileLock::REPLACED_READ_LOCK:
        why = "a read lock that no launcher holds kept it";
        break;
    case CKyrFileLock::REPLACED_OPEN:
        why = "others than its owner and the granted group could open it for writing";
        break;
    case CKyrFileLock::REPLACED_OWNER:
        why = "its owner's lock files count for nothing in this folder";
        break;
    case CKyrFileLock::REPLACED_RENEWED:
        why = "nobody held it, and it was not of the shape this launcher makes (its owner, or who may open it)";
        break;
    case CKyrFileLock::REPLACED_SHAPE:
        why = "it was no lock file: it had another name, held data or could be run";
        break;
    default:
        break;
    }
    RemoveReplaced(lock.Replaced(), std::string("The install folder's lock was replaced by a new one (") + why + ")");
    return true;
}

bool KyrUpdFolderLockStays(const CKyrFileLock& lock, std::string& cause)
{
    if (lock.AtItsName())
        return true;
    const DWORD err = KyrGetLastError();
    cause = "the install folder's lock has left its name " + KyrLogText(lock.Path(), KYR_LOG_PATH_BYTES) +
            (err == ERROR_FILE_INVALID ? std::string(" (its file was moved or replaced meanwhile)")
                                       : " (it cannot be looked at: " + KyrDescribeLastError() + ")") +
            ", so another launcher may update the folder too";
    return false;
}

bool KyrWaitPreviousApplication(int processId)
{
    CKyrMtProcess process(static_cast<DWORD>(processId), 0, false);
    if (!process.IsRunning())
        return true;
    KYR_LOG(KYR_LOG_LINE, "Waiting previous application, pid = %d", processId);
    CKyrMtWaiter waiter;
    waiter.Add(process.GetHandle());
    if (waiter.Wait(true, 1e10) != 0) {
        KYR_LOG(KYR_LOG_ERROR, "Error while waiting old process!");
        return false;
    }
    return true;
}

std::wstring KyrBuildRestartCommandLine(const std::wstring& commandLine, const std::wstring& programPath,
                                        uint32_t processId, const std::wstring& extra)
{
    const std::wstring newPid = CKyrStrConversion::I64tow(processId);
    CKyrUpdCmdLineParser parser(commandLine);
    const std::vector<CKyrCmdLineInfo::CArgument>& arguments = parser.GetArguments();

    // Every argument comes back as the new copy's splitter reads it: switches as they stand (quoted
    // only when they must be), values always inside quotes, with quotes and backslashes escaped.
    // Only a value that follows the switch "old" is replaced, exactly as the parser would take it.
    std::wstring rebuilt;
    bool oldWritten = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const CKyrCmdLineInfo::CArgument& argument = arguments[i];
        bool isOldSwitch = argument.m_isSwitch && argument.m_text == L"old";
        bool oldHasValue = isOldSwitch && i + 1 < arguments.size() && !arguments[i + 1].m_isSwitch;
        if (isOldSwitch && !oldHasValue)
            continue; // a bare "-old" carries nothing; the one appended below replaces it
        if (!rebuilt.empty())
            rebuilt += L' ';
        if (argument.m_isSwitch) {
            rebuilt += KyrQuoteArgument(L"-" + argument.m_text, false);
        } else {
            rebuilt += KyrQuoteArgument(argument.m_text, true);
        }
        if (oldHasValue) {
            rebuilt += L' ';
            rebuilt += newPid;
            oldWritten = true;
            ++i;
        }
    }
    if (!oldWritten) {
        if (!rebuilt.empty())
            rebuilt += L' ';
        rebuilt += L"-old " + newPid;
    }

    std::wstring result = L"\"" + programPath + L"\" " + rebuilt;
    if (!extra.empty())
        result += L" " + extra;
    return result;
}

std::wstring KyrRestartApplication(const std::wstring& extra)
{
    std::wstring commandLine;
    if (!KyrGetCommandLineW(commandLine))
        KYR_LOG(KYR_LOG_ERROR, "Failed to read the command line, error: %i", static_cast<int>(KyrGetLastError()));
    return KyrBuildRestartCommandLine(commandLine, CKyrMtProcess::GetModuleNameW(), KyrGetCurrentProcessId(), extra);
}
