#include "KyrUc/Client/KyrUpdProgramStart.h"

#include <algorithm>
#include <cstring>

#include "KyrUc/Client/KyrUpdTools.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/CKyrFolderTrust.h"
#include "Platform/CKyrOwnedProgram.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogDefs.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrSecurity.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

// Bytes read and hashed at a time: whole blocks, about 256 KiB, which stay in the processor's cache
// between the read and the hash (a buffer of megabytes is made and filled for each file anew, and
// hashed from memory).
constexpr int64_t kReadBytes = 256 << 10;

std::wstring Slashed(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

// The program's path relative to the install folder, '\' separated as the build spells paths; empty
// when it does not lie below the folder.
std::wstring RelativeToRoot(const std::wstring& program)
{
    std::wstring root = Slashed(KyrUpdRootFolder());
    while (root.size() > 1 && root.back() == L'/')
        root.pop_back();
    const std::wstring path = Slashed(program);
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != L'/')
        return std::wstring();
    std::wstring relative = path.substr(root.size() + 1);
    std::replace(relative.begin(), relative.end(), L'/', L'\\');
    return relative;
}

CKyrSmartPtr<CKyrBuildInfoUpdatingFile> FindEntry(const CKyrBuildInfo& build, const std::wstring& relative)
{
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingApp>& app : build.m_apps) {
        if (CKyrSmartPtr<CKyrBuildInfoUpdatingFile> entry = app->FindFile(relative))
            return entry;
    }
    return nullptr;
}

bool Refuse(std::string& why, const std::string& text, DWORD error = ERROR_ACCESS_DENIED)
{
    why = text;
    KyrSetLastError(error);
    return false;
}

// The file's bytes against the entry's block hashes.
bool EqualsEntry(const CKyrBuildInfo& build, const CKyrBuildInfoUpdatingFile& entry, const CKyrOwnedProgram& file,
                 std::string& why)
{
    if (file.GetSize() != entry.m_size)
        return Refuse(why, "it differs from the build: " + std::to_string(file.GetSize()) + " bytes, the build's " +
                               std::to_string(entry.m_size));
    const int64_t blockSize = build.m_hashedBlockSize;
    const int64_t step = std::max<int64_t>(1, kReadBytes / blockSize) * blockSize;
    std::vector<char> buffer(static_cast<size_t>(std::min(step, std::max<int64_t>(entry.m_size, 1))));
    std::vector<char> hashes;
    for (int64_t offset = 0; offset < entry.m_size; offset += step) {
        const size_t length = static_cast<size_t>(std::min(step, entry.m_size - offset));
        if (!file.ReadAt(offset, buffer.data(), length))
            return Refuse(why, "it cannot be read: " + KyrDescribeLastError(), KyrGetLastError());
        if (!build.HashBlocks(buffer.data(), static_cast<int64_t>(length), hashes))
            return Refuse(why, "its blocks cannot be hashed", ERROR_INVALID_FUNCTION);
        const size_t first = static_cast<size_t>(offset / blockSize) * CKyrBuildInfo::HASH_SIZE_BYTES;
        if (first + hashes.size() > entry.m_hashes.size())
            return Refuse(why, "it differs from the build: the build's hashes do not cover it");
        for (size_t at = 0; at < hashes.size(); at += CKyrBuildInfo::HASH_SIZE_BYTES) {
            if (memcmp(hashes.data() + at, entry.m_hashes.data() + first + at, CKyrBuildInfo::HASH_SIZE_BYTES) != 0)
                return Refuse(why, "it differs from the build at block " +
                                       std::to_string((first + at) / CKyrBuildInfo::HASH_SIZE_BYTES));
        }
    }
    return true;
}

} // namespace

bool KyrUpdChecksProgramStarts() { return KyrGetTokenInfo().elevated; }

bool KyrUpdOutsidersCannotChange(const std::wstring& program, std::string& why)
{
    const std::wstring relative = RelativeToRoot(program);
    if (relative.empty())
        return true;
    std::wstring rootPath = Slashed(KyrUpdRootFolder());
    while (rootPath.size() > 1 && rootPath.back() == L'/')
        rootPath.pop_back();
    const std::string root = CKyrStrConversion::WideToUtf8(rootPath);
    SKyrFolderSharing sharing;
    std::string entry;
    SKyrOutsider outsider;
    const bool looked =
        KyrFindOutsiderBelow(root, CKyrStrConversion::WideToUtf8(relative), true, sharing, entry, outsider);
    const DWORD error = KyrGetLastError();
    const std::string path = KyrLogText(entry.empty() ? root : root + "/" + entry, KYR_LOG_PATH_BYTES);
    // Nothing at the name: the start itself fails, with its own words.
    if (!looked && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
        return true;
    if (!looked)
        return Refuse(why, error == ERROR_CANT_RESOLVE_FILENAME ? "a link stands on its way: " + path
                                                                : path + " cannot be looked at: " + KyrDescribeLastError(),
                      error);
    if (!outsider)
        return true;
    // Who may take it away: an outsider's own entry only root, a right its owner or root.
    const std::string mender = outsider.m_kind == SKyrOutsider::OWNER ? "only root may take it from that user ("
                                                                      : "its owner or root may take that away (";
    return Refuse(why, path + ": " + outsider.Words() + ", and the install folder is not shared with " +
                           (outsider.m_kind == SKyrOutsider::EVERYONE ? "everyone" : outsider.Who()) + "; " + mender +
                           outsider.Remedy(path, sharing.m_owner) + ")");
}

bool KyrUpdCheckProgram(const std::wstring& program, const CKyrBuildInfo* build, CKyrOwnedProgram& file,
                        std::string& why)
{
    // Only a build whose signature was checked says what the publisher shipped.
    if (build == nullptr || !build->m_packedInfo.m_isSigned)
        return Refuse(why, "no signed build information of this run names the programs to start");
    const std::wstring relative = RelativeToRoot(program);
    if (relative.empty() || !CKyrBuildInfo::IsValidPath(relative))
        return Refuse(why, "it does not lie in the install folder");
    CKyrSmartPtr<CKyrBuildInfoUpdatingFile> entry = FindEntry(*build, relative);
    if (!entry)
        return Refuse(why, "the build does not name it");
    const std::string root = CKyrStrConversion::WideToUtf8(KyrUpdRootFolder());
    bool owned = file.Open(root, CKyrStrConversion::WideToUtf8(relative)) && file.Own();
    if (!owned && file.HasMoreNames()) {
        // Someone gave it a second name (its other names may lie anywhere, and be anyone's): the name
        // in the install folder gets a file of its own with its bytes, which are checked as any.
        owned = file.TakeItsName() && file.Own();
        if (owned)
            KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                        "'%s' had more than one name: it is made anew under its name in the install folder (its "
                        "other names keep the file they name)",
                        KyrLogText(CKyrStrConversion::WideToUtf8(program), KYR_LOG_PATH_BYTES).c_str());
    }
    if (!owned) {
        const DWORD error = KyrGetLastError();
        return Refuse(why, file.Why() + " (" + KyrDescribeLastError() + ")", error);
    }
    return EqualsEntry(*build, *entry, file, why);
}

CKyrSmartPtr<CKyrMtProcess> KyrUpdStartProgram(const std::wstring& commandLine, const std::wstring& directory,
                                               const CKyrSmartPtr<CKyrBuildInfo>& build, std::string& failure)
{
    failure.clear();
    const std::vector<std::wstring> argv = KyrCommandLineToArgv(commandLine);
    const std::string program =
        argv.empty() || commandLine.find_first_not_of(L" \t") == std::wstring::npos ? std::string()
                                                                                     : CKyrStrConversion::WideToUtf8(argv[0]);
    CKyrSmartPtr<CKyrMtProcess> process;
    if (!KyrUpdChecksProgramStarts()) {
        std::string why;
        if (!program.empty() && !KyrUpdOutsidersCannotChange(argv[0], why)) {
            const DWORD error = KyrGetLastError();
            failure = "'" + program + "' is not started: " + why;
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "%s", KyrLogText(failure, KYR_LOG_MESSAGE_BYTES).c_str());
            KyrSetLastError(error);
            return nullptr;
        }
        process = new CKyrMtProcess(commandLine, directory);
    } else {
        CKyrOwnedProgram file;
        std::string why;
        if (program.empty() || !KyrUpdCheckProgram(argv[0], build.Get(), file, why)) {
            const DWORD error = program.empty() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : KyrGetLastError();
            failure = "'" + program + "' is not started as root: " + (program.empty() ? "no program is named" : why);
            // why carries the system's error where one failed; a refused content has none.
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "%s", KyrLogText(failure, KYR_LOG_MESSAGE_BYTES).c_str());
            KyrSetLastError(error);
            return nullptr;
        }
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT, "'%s' equals the build; the checked file is started as root",
                    KyrLogText(program, KYR_LOG_PATH_BYTES).c_str());
        process = new CKyrMtProcess(file, commandLine, directory);
    }
    if (process->GetHandle() == nullptr) {
        const DWORD error = process->GetLastError();
        failure = "'" + program + "' does not start: " + KyrDescribeError(error);
        KyrSetLastError(error);
        return nullptr;
    }
    return process;
}

CKyrSmartPtr<CKyrBuildInfo> KyrUpdBuildForStart(const CKyrSmartPtr<CKyrBuildInfo>& ofRun,
                                                const std::vector<unsigned char>& serverKey)
{
    if (ofRun || !KyrUpdChecksProgramStarts())
        return ofRun;
    CKyrSmartPtr<CKyrBuildInfo> installed = new CKyrBuildInfo();
    if (serverKey.empty() || !installed->LoadSigned(std::vector<char>(serverKey.begin(), serverKey.end())))
        return nullptr;
    return installed;
}
