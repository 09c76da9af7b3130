#include "KyrUc/Client/CKyrUpdClientHandlerDeleteUnknownFiles.h"

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrFileFinder.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

#define CLEANUP_LOG(level, ...) KYR_LOG_SRC(level, KYR_LOGSRC_UPDCLIENT, __VA_ARGS__)

namespace {

// Backslashes only, none doubled: two spellings of one path compare equal.
std::wstring UnifiedPath(const std::wstring& path)
{
    std::wstring out;
    for (wchar_t c : CKyrStrConversion::SlashesToBackslashes(path)) {
        if (c == L'\\' && !out.empty() && out.back() == L'\\')
            continue;
        out += c;
    }
    return out;
}

// A file of some application of the build, spelled exactly as the build spells it.
bool IsBuildFile(const CKyrBuildInfo& buildInfo, const std::wstring& relative)
{
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingApp>& app : buildInfo.m_apps) {
        CKyrSmartPtr<CKyrBuildInfoUpdatingFile> file = app->FindFile(relative);
        if (file != nullptr && file->m_path == relative)
            return true;
    }
    return false;
}

// Whether the entry (a name in the folder at relative) is one the install folder's lock moved aside
// from the way to its file: a folder another user put there, which that user may have closed to
// this one. Its name is of the lock's making, never the game's.
bool IsMovedAsideByTheLock(const std::wstring& relative, const std::wstring& name)
{
    const std::wstring lockFolder = CKyrStrConversion::SlashesToBackslashes(CKyrFile::GetParentFolder(CKyrBuildInfo::LOCK_FILE_PATH));
    const size_t slash = lockFolder.find_last_of(L'\\');
    const std::wstring parent = slash == std::wstring::npos ? std::wstring() : lockFolder.substr(0, slash);
    const std::wstring leaf = slash == std::wstring::npos ? lockFolder : lockFolder.substr(slash + 1);
    return !leaf.empty() && CKyrStrConversion::ComparePathsNoCase(relative, parent) == 0 &&
           CKyrFileLock::IsAsideName(CKyrStrConversion::WideToUtf8(name), CKyrStrConversion::WideToUtf8(leaf));
}

} // namespace

bool CKyrUpdClientHandlerDeleteUnknownFiles::FileError(const char* step, const std::wstring& path)
{
    // The cause is the failed step's own, never words the file layer kept from an attempt before.
    (void)CKyrFile::TakeLastFailure();
    m_engine->SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR,
                                 std::string("the clean-up of unknown files cannot ") + step + " " +
                                     KyrUpdFileErrorCause(path));
    return false;
}

bool CKyrUpdClientHandlerDeleteUnknownFiles::NamesLeftAlone() { return ++m_leftAlone <= MAX_LEFT_ALONE_LINES; }

bool CKyrUpdClientHandlerDeleteUnknownFiles::LeaveOrFail(const char* step, const std::wstring& path, bool& empty)
{
    const DWORD err = KyrGetLastError();
    const int cause = KyrGetLastErrno();
    if (err != ERROR_ACCESS_DENIED)
        return FileError(step, path);
    if (NamesLeftAlone()) {
        // Access rights are another user's (or root's); what else denies it (an immutable entry, a
        // read-only file system) is the system's, whoever owns the entry.
        const std::string system = KyrSystemDenial(path, err, cause);
        if (system.empty()) {
            CLEANUP_LOG(KYR_LOG_WARNING, "This user may not %s what another user keeps from it, left alone: %ls", step,
                        path.c_str());
        } else {
            CLEANUP_LOG(KYR_LOG_WARNING, "The system does not let this user %s it (%s), left alone: %ls", step,
                        system.c_str(), path.c_str());
        }
    }
    empty = false;
    return true;
}

void CKyrUpdClientHandlerDeleteUnknownFiles::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    const SKyrUpdClientEngineParams& params = engine.GetParams();
    if (params.m_debugDisableFileOperations) {
        CLEANUP_LOG(KYR_LOG_WARNING, "Unknown files are not deleted due to debug cfg");
        return;
    }
    CLEANUP_LOG(KYR_LOG_LINE, "Delete unknown files");
    CKyrSmartPtr<CKyrBuildInfo> buildInfo = engine.GetStorage().GetValidBuildInfo();
    if (buildInfo == nullptr) {
        KyrAssert(buildInfo != NULL);
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    // On Windows the open log cannot be deleted; here it could, and the rest of the run's log would
    // go to a file nobody can find.
    m_currentLog = params.m_pathCurrentLog.empty() ? std::wstring() : UnifiedPath(params.m_pathCurrentLog);

    const std::wstring root = KyrUpdRootFolder();
    bool empty = false;
    m_leftAlone = 0;
    const bool done = DeleteInFolder(threadStopEvent, *buildInfo, root, std::wstring(), empty);
    // Whoever may write the folder decides how many entries are left: the log names the first few.
    if (m_leftAlone > MAX_LEFT_ALONE_LINES)
        CLEANUP_LOG(KYR_LOG_WARNING, "%llu more entries of the install folder were left alone as above, not named",
                    static_cast<unsigned long long>(m_leftAlone - MAX_LEFT_ALONE_LINES));
    if (!done) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }
    CLEANUP_LOG(KYR_LOG_LINE, "Unknown files are deleted");
}

bool CKyrUpdClientHandlerDeleteUnknownFiles::DeleteInFolder(CKyrMtEvent* threadStopEvent,
                                                            const CKyrBuildInfo& buildInfo, const std::wstring& folder,
                                                            const std::wstring& relative, bool& empty)
{
    empty = true;
    if (!PollSignals(threadStopEvent))
        return false;
    CKyrFileFinder finder;
    if (!finder.FindFirst(folder + L"\\*", true))
        return finder.HasError() ? LeaveOrFail("list", folder, empty) : true; // a folder gone meanwhile holds nothing
    do {
        if (!PollSignals(threadStopEvent))
            return false;
        const WIN32_FIND_DATAW& entry = finder.GetData();
        const std::wstring& name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (name.find(L'\\') != std::wstring::npos) {
            // The file layer would read the backslash as a separator and reach another file.
            if (NamesLeftAlone())
                CLEANUP_LOG(KYR_LOG_WARNING, "Entry cannot be named in a path, left alone. Folder: %ls, name: %ls",
                            folder.c_str(), name.c_str());
            empty = false;
            continue;
        }
        const std::wstring childRelative = relative.empty() ? name : relative + L"\\" + name;
        const std::wstring childPath = folder + L"\\" + name;
        const bool link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;

        if (directory && buildInfo.IsKeptFolder(childRelative)) {
            empty = false;
            continue;
        }
        // What the lock moved aside goes as far as this user may remove it; what another user kept
        // closed to it stays, and the update goes on.
        if (directory && !link && IsMovedAsideByTheLock(relative, name)) {
            (void)CKyrDirectory::Delete(childPath, true, true, false);
            bool stays = true;
            if (!CKyrFile::GetAttributes(childPath, stays, nullptr) || stays) {
                if (NamesLeftAlone())
                    CLEANUP_LOG(KYR_LOG_WARNING, "What the install folder's lock moved aside cannot be removed whole, left: %ls",
                                childPath.c_str());
                empty = false;
            }
            continue;
        }
        if (directory && !link) {
            bool childEmpty = false;
            if (!DeleteInFolder(threadStopEvent, buildInfo, childPath, childRelative, childEmpty))
                return false;
            if (!childEmpty)
                empty = false;
            else if (!KyrDeleteDirectoryWait(childPath) && !LeaveOrFail("remove", childPath, empty))
                return false;
            continue;
        }
        // A file, or a link of either kind, which is never entered.
        if (IsBuildFile(buildInfo, childRelative) || buildInfo.IsKeptFile(childRelative) ||
            (!m_currentLog.empty() && UnifiedPath(childPath) == m_currentLog)) {
            empty = false;
            continue;
        }
        if (!KyrDeleteFileWait(childPath) && !LeaveOrFail("remove", childPath, empty))
            return false;
    } while (finder.FindNext());
    return finder.HasError() ? FileError("list", folder) : true;
}
