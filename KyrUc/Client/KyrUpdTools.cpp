#include "KyrUc/Client/KyrUpdTools.h"

#include <functional>

#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrCrashHandler.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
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

bool RepairAccess(const std::wstring& path)
{
    bool owned = CKyrWinSecurity::TakeOwnership(path);
    bool granted = CKyrWinSecurity::GrantFullAccess(path);
    return owned || granted;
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
    return RunWithWait(path, true, [&] { return file.Open(path, GENERIC_WRITE, true, FILE_SHARE_READ, true); });
}

bool KyrOpenFileWait(const std::wstring& path, CKyrFile& file, bool readWrite, bool logAsError)
{
    DWORD access = readWrite ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    return RunWithWait(path, true, [&] { return file.Open(path, access, false, FILE_SHARE_READ, logAsError); });
}

bool KyrDeleteDirectoryWait(const std::wstring& path)
{
    return RunWithWait(path, true, [&] { return CKyrDirectory::Delete(path, false, false, true); });
}

bool KyrUpdCreateFolders(const std::wstring& folder)
{
    const std::wstring root = KyrUpdRootFolder();
    const bool below = !root.empty() && folder.size() > root.size() && folder.compare(0, root.size(), root) == 0 &&
                       (folder[root.size()] == L'\\' || folder[root.size()] == L'/');
    if (!below)
        return CKyrDirectory::Create(folder, true, true, false);
    std::wstring path = root;
    size_t start = root.size() + 1;
    while (start <= folder.size()) {
        size_t end = folder.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = folder.size();
        const std::wstring name = folder.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == L".")
            continue;
        path += L"\\" + name;
        bool exists = false;
        DWORD attributes = 0;
        if (!KyrGetAttributesWait(path, &exists, &attributes))
            return false;
        if (exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Folder is a link, made again. Path: %ls", path.c_str());
            if (!KyrDeleteDirectoryWait(path))
                return false;
            exists = false;
        }
        if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "A file stands where a folder belongs. Path: %ls",
                        path.c_str());
            KyrSetLastError(ERROR_DIRECTORY);
            return false;
        }
        if (!exists && !KyrFileSystem().CreateDirectory(path) && KyrGetLastError() != ERROR_ALREADY_EXISTS) {
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Failed to create directory, path: %ls, error: %i",
                        path.c_str(), static_cast<int>(KyrGetLastError()));
            return false;
        }
    }
    return true;
}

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
    if (CKyrFile::Delete(path, true, true, true, 0))
        return true;
    DWORD err = KyrGetLastError();
    if (err == ERROR_ACCESS_DENIED) {
        if (!RepairAccess(path)) {
            KyrSetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
    } else if (err != ERROR_SHARING_VIOLATION) {
        KyrSetLastError(err);
        return false;
    }
    return CKyrFile::Delete(path, true, true, true, kWaitWindow);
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
