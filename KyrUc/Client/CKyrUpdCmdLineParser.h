#pragma once
// CKyrUpdCmdLineParser: the program's own command-line keys: "old" (the process id of a previous
// instance to wait for), "settings" (the settings file, inside the root folder), "username",
// "password", "ssn" (login data handed over by another launcher or a web page), "us_host" and
// "us_port" (the update server) and "steam". Keys are exact and case-sensitive after the switch
// character; every key but "steam" takes the next argument as its value.
// The environment's start-up, the updater role and the restart command line each make one. Not
// reference-counted; one thread builds it, parses and reads it.

#include <cstdint>
#include <string>

#include "Utils/CKyrCmdLineInfo.h"

class CKyrUpdCmdLineParser : public CKyrCmdLineInfo
{
public:
    // Splits the running process's command line.
    CKyrUpdCmdLineParser();
    // Splits the given command line (as the process would have received it).
    explicit CKyrUpdCmdLineParser(const std::wstring& commandLine);

    void ParseArgument(const CArgument& argument) override;

    const std::wstring& GetSettingsFile() const { return m_sSettingsFile; }
    const std::wstring& GetSettingsPath() const { return m_settingsPath; }
    int GetPid() const { return m_nPid; }
    const std::wstring& GetUserName() const { return m_sUserName; }
    const std::wstring& GetPassword() const { return m_sPassword; }
    int64_t GetSessionId() const { return m_sessionId; }
    const std::wstring& GetUsHost() const { return m_usHost; }
    int GetUsPort() const { return m_usPort; }
    bool GetSteam() const { return m_steam; }

private:
    void InitSettingsPath();
    // The value of a key that takes one: true (next argument consumed) when the key is not the last
    // argument and the next one is not a switch; else "Wrong command-line parameters!" and false.
    // lastHandled tells whether the consumed value was the last argument.
    bool TakeValue(const CArgument& key, std::wstring& value, bool& lastHandled);

    // Set by the constructor and ParseCommandLine.
    std::wstring m_sSettingsFile;
    std::wstring m_settingsPath;
    int m_nPid = 0;
    std::wstring m_sUserName;
    std::wstring m_sPassword;
    int64_t m_sessionId = 0;
    std::wstring m_usHost;
    int m_usPort = 0;
    bool m_steam = false;
};
