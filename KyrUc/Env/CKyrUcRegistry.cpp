/*
 * Reads and writes single values under one registry key, whose path is taken from the settings at
 * each call, and picks the proxy mode from the process environment. The integer and flag accessors
 * go through GetInt and SetInt; the text and login methods call OpenForReading and OpenForWriting
 * themselves. The login values are binary: they are read as UTF-16LE up to the first zero unit,
 * the password after it has been unprotected.
 */
#include "KyrUc/Env/CKyrUcRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "KyrUc/Env/CKyrUcSettings.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/Crypt/CKyrCrProtectData.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrSettings.h"

namespace {

const char REGVAL_LANG[] = "LanguageName";
const char REGVAL_SAVED_USER_NAME[] = "SavedUserName";
const char REGVAL_SAVED_PASSWORD[] = "SavedPassword";

// Gives an empty path when there is no environment or no settings object, so both open helpers
// below refuse instead of dereferencing null.
std::string KeyPath()
{
    IKyrEnv* env = KyrEnv();
    IKyrSettings* settings = env != nullptr ? env->GetSettings() : nullptr;
    return settings != nullptr ? settings->GetValue(CKyrUcSettings::KYR_UCS_APPLICATION_REGISTRY_PATH) : std::string();
}

// Opens the game's key for reading; false when it is missing (or the path is empty: the hive's
// root holds none of the launcher's values).
bool OpenForReading(CKyrRegKey& key, HKEY hive)
{
    std::string path = KeyPath();
    return !path.empty() && key.Open(hive, path, KEY_READ);
}

// Opens the game's key under HKCU for writing, creating it when it is missing.
bool OpenForWriting(CKyrRegKey& key)
{
    std::string path = KeyPath();
    if (path.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "The application registry path is empty: the launcher's values are not written");
        return false;
    }
    // Tries the existing key first, asking only for the right to set values; Create runs only when
    // that open fails.
    return key.Open(HKEY_CURRENT_USER, path, KEY_SET_VALUE) || key.Create(HKEY_CURRENT_USER, path);
}

// UTF-16LE bytes up to the first zero code unit (or the end; an odd last byte is dropped).
std::wstring Utf16Prefix(const std::vector<char>& bytes)
{
    size_t units = 0;
    // Both bytes of a unit must be present before it is tested, which is what drops an odd last
    // byte. Bytes 41 00 42 00 00 00 stop at units = 2, so 4 bytes are converted, giving "AB".
    while (units * 2 + 1 < bytes.size() && (bytes[units * 2] != 0 || bytes[units * 2 + 1] != 0))
        ++units;
    return CKyrStrConversion::Utf16LeToWide(bytes.data(), units * 2);
}

bool ProxyVariableSet()
{
    // Both spellings are listed because variable names are case-sensitive on Linux.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

} // namespace

std::optional<std::string> CKyrUcRegistry::GetProxyMode()
{
    return std::string(ProxyVariableSet() ? "auto" : "none");
}

std::string CKyrUcRegistry::GetAdvTag()
{
    std::string tag;
    CKyrRegKey key;
    if (OpenForReading(key, HKEY_LOCAL_MACHINE))
        (void)key.GetValue(tag, "AdvTag");
    return tag;
}

int CKyrUcRegistry::GetInt(const char* name, int defaultValue)
{
    int value = defaultValue;
    CKyrRegKey key;
    // Puts the default back after a failed read, so the result does not depend on what GetValue
    // left in value.
    if (OpenForReading(key, HKEY_CURRENT_USER) && !key.GetValue(value, name))
        value = defaultValue;
    return value;
}

void CKyrUcRegistry::SetInt(const char* name, int value)
{
    CKyrRegKey key;
    if (!OpenForWriting(key))
        return;
    (void)key.SetDword(name, value);
}

void CKyrUcRegistry::SetFirstStart() { SetInt("FirstStart", 1); }
bool CKyrUcRegistry::GetResolutionReset() { return GetInt("ResolutionReset", 0) != 0; }
void CKyrUcRegistry::SetResolutionReset() { SetInt("ResolutionReset", 1); }
int CKyrUcRegistry::GetReleaseNotesVersion() { return GetInt("ReleaseNotesVersion", 0); }
void CKyrUcRegistry::SetReleaseNotesVersion(int version) { SetInt("ReleaseNotesVersion", version); }
// A missing value counts as 1, so peer-to-peer is on until a 0 is stored; any other number reads
// as on too.
bool CKyrUcRegistry::GetP2pEnabled() { return GetInt("P2pEnabled", 1) != 0; }
void CKyrUcRegistry::SetP2pEnabled(bool enabled) { SetInt("P2pEnabled", enabled ? 1 : 0); }
bool CKyrUcRegistry::GetP2pAllowIncomingConnections() { return GetInt("P2pAllowIncomingConnections", 1) != 0; }
void CKyrUcRegistry::SetP2pAllowIncomingConnections(bool allow) { SetInt("P2pAllowIncomingConnections", allow ? 1 : 0); }
int CKyrUcRegistry::GetP2pListeningPort() { return GetInt("P2pListeningPort", DEFAULT_P2P_LISTENING_PORT); }
void CKyrUcRegistry::SetP2pListeningPort(int port) { SetInt("P2pListeningPort", port); }
int CKyrUcRegistry::GetTorrentRunCount() { return GetInt("TorrentRunCount", 0); }
void CKyrUcRegistry::SetTorrentRunCount(int count) { SetInt("TorrentRunCount", count); }
int CKyrUcRegistry::GetBlockerRunCount() { return GetInt("BlockerRunCount", 0); }
void CKyrUcRegistry::SetBlockerRunCount(int count) { SetInt("BlockerRunCount", count); }
int CKyrUcRegistry::GetSysSpecRunCount() { return GetInt("SysSpecRunCount", 0); }
void CKyrUcRegistry::SetSysSpecRunCount(int count) { SetInt("SysSpecRunCount", count); }
int CKyrUcRegistry::GetVideoRunCount() { return GetInt("VideoRunCount", 0); }
void CKyrUcRegistry::SetVideoRunCount(int count) { SetInt("VideoRunCount", count); }
void CKyrUcRegistry::ResetSaveLogin() { SetInt("SaveLogin", 0); }

std::string CKyrUcRegistry::GetLang()
{
    std::string lang;
    CKyrRegKey key;
    if (!OpenForReading(key, HKEY_CURRENT_USER))
        return lang;
    // Unlike a missing key, which returned quietly above, a key without this value is logged.
    if (!key.GetValue(lang, REGVAL_LANG)) {
        KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", "regKey.GetValue(rv, REGVAL_LANG, false)");
        lang.clear();
    }
    return lang;
}

void CKyrUcRegistry::SetLang(std::string lang)
{
    CKyrRegKey key;
    if (!OpenForWriting(key))
        return;
    // REG_SZ data includes its terminating zero, hence size + 1: "en" is written as 3 bytes.
    if (!key.SetValue(REGVAL_LANG, lang.c_str(), static_cast<DWORD>(lang.size() + 1), REG_SZ))
        KYR_LOG(KYR_LOG_ERROR, "CKyrUcRegistry::SetLang failed");
}

std::wstring CKyrUcRegistry::GetSavedUserName()
{
    CKyrRegKey key;
    if (!OpenForReading(key, HKEY_CURRENT_USER))
        return std::wstring();
    std::vector<char> bytes;
    if (!key.GetValue(bytes, REGVAL_SAVED_USER_NAME)) {
        KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", "regKey.GetValue(buff, REGVAL_SAVED_USER_NAME, false)");
        return std::wstring();
    }
    return Utf16Prefix(bytes);
}

std::wstring CKyrUcRegistry::GetSavedPassword()
{
    CKyrRegKey key;
    if (!OpenForReading(key, HKEY_CURRENT_USER))
        return std::wstring();
    std::vector<char> blob;
    // Unlike for the user name, a missing value logs no error line here.
    if (!key.GetValue(blob, REGVAL_SAVED_PASSWORD) || blob.empty())
        return std::wstring();
    key.Close();
    std::vector<char> plain;
    if (!CKyrCrProtectData::Unprotect(blob.data(), static_cast<int>(blob.size()), plain) || plain.empty())
        return std::wstring();
    std::wstring password = Utf16Prefix(plain);
    // Has to follow the conversion: clearing the decrypted bytes first would make the returned
    // password empty.
    std::fill(plain.begin(), plain.end(), 0);
    return password;
}

void CKyrUcRegistry::ClearSavedLogin()
{
    CKyrRegKey key;
    if (!OpenForWriting(key))
        return;
    // One zero UTF-16 unit. The values are overwritten, not deleted, so GetSavedUserName still
    // finds its value and returns an empty string without logging an error. For the password the
    // two bytes are no protected blob, so Unprotect fails and GetSavedPassword returns an empty
    // string.
    const char empty[2] = {0, 0};
    (void)key.SetValue(REGVAL_SAVED_USER_NAME, empty, sizeof(empty), REG_BINARY);
    (void)key.SetValue(REGVAL_SAVED_PASSWORD, empty, sizeof(empty), REG_BINARY);
}
