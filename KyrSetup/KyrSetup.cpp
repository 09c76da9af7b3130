#include "KyrSetup/KyrSetup.h"

#include <string>

#include "KyrSetup/KyrSetupPath.h"
#include "KyrSetup/KyrSetupTag.h"
#include "KyrSetup/KyrSetupText.h"
#include "Platform/Registry/KyrRegistry.h"
#include "Platform/Registry/KyrRegistryText.h"

namespace {

// The game's key, as the installer spells it; the store compares key names without regard to case.
const char kGameKey[] = "Software\\Orvane Studio\\Emberfall";

// Opens the game's key under root for setting values only. The key is never created: without it
// the installer has not set the game up for this user or machine, and the value is not written.
HKEY OpenGameKey(HKEY root)
{
    HKEY key = nullptr;
    if (KyrRegOpenKeyExA(root, kGameKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void WriteAdvTag(const std::string& hexTag)
{
    HKEY key = OpenGameKey(HKEY_LOCAL_MACHINE);
    if (key == nullptr)
        return;
    KyrRegSetValueExA(key, "AdvTag", REG_SZ, hexTag.c_str(), static_cast<DWORD>(hexTag.size() + 1));
    KyrRegCloseKey(key);
}

// The store's wide calls count wchar_t units; it keeps the text as UTF-16 with its terminating zero.
void WriteLanguageName(const std::wstring& language)
{
    if (language.size() >= 0xFFFFFFFFu / sizeof(wchar_t))
        return;
    HKEY key = OpenGameKey(HKEY_CURRENT_USER);
    if (key == nullptr)
        return;
    KyrRegSetValueExW(key, L"LanguageName", REG_SZ, language.c_str(),
                      static_cast<DWORD>((language.size() + 1) * sizeof(wchar_t)));
    KyrRegCloseKey(key);
}

} // namespace

// Failures are silent by contract, and nothing may escape into the installer's C code, so a
// failed allocation ends the call like any other failure.

void KyrSetupProc(const char16_t* filePath, const char16_t* language)
{
    try {
        if (filePath != nullptr) {
            // A name that is not valid UTF-16 cannot name a file here.
            std::string path;
            std::string hexTag;
            if (KyrSetupConvert(filePath, KyrSetupTextLength(filePath), "UTF-8", &path) &&
                KyrSetupReadTag(path, hexTag))
                WriteAdvTag(hexTag);
        }
        if (language != nullptr)
            WriteLanguageName(KyrRegUtf16ToWide(std::u16string(language, KyrSetupTextLength(language))));
    } catch (...) {
    }
}

bool KyrIsPathValid(const char16_t* path)
{
    try {
        return KyrSetupIsPathValidIn(path, KyrSetupLocaleCharset().c_str());
    } catch (...) {
        return false;
    }
}
