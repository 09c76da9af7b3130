/*
 * Reports the user's rights as a flag or as text, and changes a file's owner or access. The
 * functions that build text return wide strings; their Log counterparts narrow these and write
 * them out. The two functions that change a file take the uid from the current user's record, and
 * when a system call fails they log its code, leave it as the last error and return false. Nothing
 * is kept between calls.
 */
#include "Utils/CKyrWinSecurity.h"

#include <cstdio>
#include <cstring>

#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

std::string Narrow(const std::wstring& text) { return CKyrStrConversion::WideToStr(text); }

} // namespace

bool CKyrWinSecurity::IsUacEnabled(bool& enabled)
{
    CKyrRegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                  KEY_QUERY_VALUE | KEY_WOW64_64KEY)) {
        DWORD code = KyrGetLastError();
        // A missing key means that no policy is stored, which counts as enabled. Any other error
        // gives false and leaves the caller's flag as it was.
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
            return false;
        enabled = true;
        return true;
    }
    int value = 1;
    // The value is looked at only after a successful read, so a missing one also counts as
    // enabled: a stored 0 gives false, a stored 1 gives true.
    enabled = !key.GetValue(value, "EnableLUA") || value != 0;
    key.Close();
    return true;
}

std::wstring CKyrWinSecurity::GetTokenInfo()
{
    SKyrTokenInfo token = KyrGetTokenInfo();
    const char* elevationType = "unknown";
    switch (token.elevationType) {
    case KYR_TOKEN_ELEVATION_DEFAULT: elevationType = "default"; break;
    case KYR_TOKEN_ELEVATION_FULL: elevationType = "full"; break;
    case KYR_TOKEN_ELEVATION_LIMITED: elevationType = "limited"; break;
    default: break;
    }
    // The longest text, with every flag "yes", has 62 characters, so 128 bytes leave room; longer
    // labels must still fit.
    char text[128];
    snprintf(text, sizeof(text), "token: [restricted: %s,%s, elevated: %s, elevType: %s]", YesNo(token.restricted),
             YesNo(token.hasRestrictions), YesNo(token.elevated), elevationType);
    return CKyrStrConversion::StrToWide(text);
}

void CKyrWinSecurity::LogTokenInfo() { KYR_LOG(KYR_LOG_LINE, "%s", Narrow(GetTokenInfo()).c_str()); }

std::wstring CKyrWinSecurity::DescribeDacl(const std::wstring& path, const SKyrFileSecurity& acl, bool isParent)
{
    std::wstring text = isParent ? L"parent dacl, path: " + path + L"\n" : std::wstring(L"dacl:\n");
    char line[256];
    snprintf(line, sizeof(line), "owner: %s(%u), group: %s(%u), mode: %04o\n", acl.owner.c_str(), acl.uid,
             acl.group.c_str(), acl.gid, acl.mode);
    return text + CKyrStrConversion::StrToWide(line);
}

std::wstring CKyrWinSecurity::DescribeFileSecurity(const std::wstring& path)
{
    std::wstring text = L"File security info, path: " + path + L"\n";
    bool first = true;
    // Climbs from the path itself to the folders above it and relies on GetParentFolder giving an
    // empty string in the end. A failed read stops the climb, but what was described up to then
    // stays in the result, followed by the error code.
    for (std::wstring current = path; !current.empty(); current = CKyrFile::GetParentFolder(current)) {
        SKyrFileSecurity acl;
        DWORD code = KyrGetFileSecurity(Narrow(current).c_str(), acl);
        if (code != ERROR_SUCCESS) {
            char failure[64];
            snprintf(failure, sizeof(failure), "failed, error: %i", static_cast<int>(code));
            text += CKyrStrConversion::StrToWide(failure);
            break;
        }
        text += DescribeDacl(current, acl, !first);
        first = false;
    }
    return text;
}

void CKyrWinSecurity::LogFileSecurity(const std::wstring& path)
{
    KYR_LOG(KYR_LOG_LINE, "%s", Narrow(DescribeFileSecurity(path)).c_str());
}

bool CKyrWinSecurity::EnablePrivilege(const char* name)
{
    if (!KyrLookupPrivilege(name)) {
        KYR_LOG(KYR_LOG_ERROR, "LookupPrivilegeValue() failed, err: %i, privName: %s",
                static_cast<int>(KyrGetLastError()), name != nullptr ? name : "");
        return false;
    }
    return true;
}

const SKyrTokenUser* CKyrWinSecurity::GetCurrentUserSid(std::vector<char>& buffer)
{
    SKyrTokenUser user = KyrGetTokenUser();
    buffer.assign(sizeof(user), 0);
    // The record is copied as raw bytes, so SKyrTokenUser must stay trivially copyable. The
    // returned pointer refers into buffer and is valid only while the caller keeps that vector
    // alive and unchanged.
    memcpy(buffer.data(), &user, sizeof(user));
    return reinterpret_cast<const SKyrTokenUser*>(buffer.data());
}

bool CKyrWinSecurity::TakeOwnership(const std::wstring& path)
{
    // The result is ignored on purpose of flow: a failed lookup is logged, yet the attempt goes on
    // and KyrSetFileOwner decides the outcome.
    EnablePrivilege("SeTakeOwnershipPrivilege");
    std::vector<char> buffer;
    const SKyrTokenUser* user = GetCurrentUserSid(buffer);
    if (user == nullptr)
        return false;
    DWORD code = KyrSetFileOwner(Narrow(path).c_str(), user->uid);
    if (code != ERROR_SUCCESS) {
        KYR_LOG(KYR_LOG_ERROR, "SetNamedSecurityInfo() failed, err: %i, path: %s", static_cast<int>(code),
                KyrLogText(Narrow(path), KYR_LOG_PATH_BYTES).c_str());
        // Stored again after the log call, so that nothing done while logging can replace the code
        // the caller reads.
        KyrSetLastError(code);
        return false;
    }
    KYR_LOG(KYR_LOG_LINE, "Ownership is taken, path: %s", KyrLogText(Narrow(path), KYR_LOG_PATH_BYTES).c_str());
    return true;
}

bool CKyrWinSecurity::GrantFullAccess(const std::wstring& path)
{
    std::vector<char> buffer;
    const SKyrTokenUser* user = GetCurrentUserSid(buffer);
    if (user == nullptr)
        return false;
    SKyrFileSecurity acl;
    // Only the returned code matters here, as acl is not used afterwards: a path whose security
    // cannot be read fails before any change is made.
    DWORD code = KyrGetFileSecurity(Narrow(path).c_str(), acl);
    if (code != ERROR_SUCCESS) {
        KYR_LOG(KYR_LOG_ERROR, "GetNamedSecurityInfo() failed, err: %i, path: %s", static_cast<int>(code),
                KyrLogText(Narrow(path), KYR_LOG_PATH_BYTES).c_str());
        KyrSetLastError(code);
        return false;
    }
    code = KyrGrantFullAccess(Narrow(path).c_str(), user->uid);
    if (code != ERROR_SUCCESS) {
        KYR_LOG(KYR_LOG_ERROR, "SetNamedSecurityInfo() failed, err: %i, path: %s", static_cast<int>(code),
                KyrLogText(Narrow(path), KYR_LOG_PATH_BYTES).c_str());
        KyrSetLastError(code);
        return false;
    }
    KYR_LOG(KYR_LOG_LINE, "Dacl is modified, path: %s", KyrLogText(Narrow(path), KYR_LOG_PATH_BYTES).c_str());
    return true;
}
