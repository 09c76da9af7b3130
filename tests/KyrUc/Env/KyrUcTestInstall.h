#pragma once
// A launcher install folder for one test: the fixture install (start.xml and the language
// workbook from tests/Support/Launcher) copied below the test's private folder, a fresh registry
// and key folder, and the test environment's settings table set to the launcher's record names
// (with the fixture's registry path), so the registry and options code finds the game's key.
// Restores the current folder and the environment variables at the end.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

#include "KyrUc/Env/CKyrUcSettings.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"

class CKyrUcTestInstall
{
public:
    static constexpr const char* GAME_KEY = "SOFTWARE\\Orvane Studio\\Emberfall";

    CKyrUcTestInstall()
    {
        m_root = KyrTestEnv().RootFolderPath() + "/install";
        std::filesystem::copy(KYR_LAUNCHER_FIXTURE_DIR, m_root, std::filesystem::copy_options::recursive);
        setenv("KYR_REGISTRY_DIR", (KyrTestEnv().RootFolderPath() + "/registry").c_str(), 1);
        setenv("KYR_DPAPI_DIR", (KyrTestEnv().RootFolderPath() + "/keys").c_str(), 1);
        char cwd[4096];
        m_cwd = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "/";
        const char* const* names = CKyrUcSettings::GetRecordNames();
        KyrTestEnv().Settings().SetNames(std::vector<std::string>(names, names + CKyrUcSettings::KYR_UCS_RECORD_COUNT));
        KyrTestEnv().Settings().SetValue(CKyrUcSettings::KYR_UCS_APPLICATION_REGISTRY_PATH, GAME_KEY);
    }
    ~CKyrUcTestInstall()
    {
        (void)chdir(m_cwd.c_str());
        unsetenv("KYR_REGISTRY_DIR");
        unsetenv("KYR_DPAPI_DIR");
    }
    CKyrUcTestInstall(const CKyrUcTestInstall&) = delete;
    CKyrUcTestInstall& operator=(const CKyrUcTestInstall&) = delete;

    // A binary value under the game's key of the current user (created when missing).
    static bool StoreUserBinary(const char* name, const std::string& bytes)
    {
        CKyrRegKey key;
        return key.Create(HKEY_CURRENT_USER, GAME_KEY) &&
               key.SetValue(name, bytes.data(), static_cast<DWORD>(bytes.size()), REG_BINARY);
    }
    // The text's UTF-16LE bytes, without a terminator.
    static std::string Utf16(const std::wstring& text)
    {
        auto units = CKyrStrConversion::WideToUtf16Le(text);
        return std::string(units.begin(), units.end());
    }

    const std::string& Root() const { return m_root; }
    std::string Path(const std::string& relative) const { return m_root + "/" + relative; }
    std::wstring ProgramPath() const { return KyrUtf8ToWide(m_root + "/start"); }

    std::string Read(const std::string& relative) const
    {
        std::ifstream in(Path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& relative, const std::string& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream(Path(relative), std::ios::binary) << bytes;
    }
    // Gives a record of start.xml another value (plain text without XML specials).
    void SetRecord(const std::string& name, const std::string& value) const
    {
        std::string text = Read("start.xml");
        std::regex record("<record name=\"" + std::regex_replace(name, std::regex(R"([()\\])"), R"(\$&)") +
                          "\" value=\"[^\"]*\"/>");
        Write("start.xml", std::regex_replace(text, record, "<record name=\"" + name + "\" value=\"" + value + "\"/>"));
    }

private:
    std::string m_root;
    std::string m_cwd;
};
