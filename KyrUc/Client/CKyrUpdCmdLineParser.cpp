/*
 * Turns the switches it knows into fields and leaves everything else to the base class. The
 * settings path starts as a default built by the constructors and is replaced, once the last
 * argument has been handled, if a settings file was named.
 */
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"

#include "KyrUc/Client/KyrUpdTools.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

CKyrUpdCmdLineParser::CKyrUpdCmdLineParser() { InitSettingsPath(); }

CKyrUpdCmdLineParser::CKyrUpdCmdLineParser(const std::wstring& commandLine) : CKyrCmdLineInfo(commandLine)
{
    InitSettingsPath();
}

void CKyrUpdCmdLineParser::InitSettingsPath()
{
    m_settingsPath = KyrUpdRootFolder() + L"/" + CKyrMtProcess::GetModuleBaseNameW() + L".xml";
}

bool CKyrUpdCmdLineParser::TakeValue(const CArgument& key, std::wstring& value, bool& lastHandled)
{
    // The next argument is looked at before it is consumed, so a switch there is left for its own
    // turn: in "-old -steam", "old" is rejected and "steam" still takes effect. On failure value
    // and lastHandled stay untouched.
    if (!key.m_isLast) {
        CArgument next = GetNextArgument();
        if (!next.m_isSwitch) {
            value = next.m_text;
            lastHandled = next.m_isLast;
            SkipNextArgument();
            return true;
        }
    }
    KYR_LOG(KYR_LOG_WARNING, "Wrong command-line parameters!");
    CKyrCmdLineInfo::ParseArgument(key);
    return false;
}

void CKyrUpdCmdLineParser::ParseArgument(const CArgument& argument)
{
    // Starts as the key's own flag and is updated by TakeValue, because a consumed value never
    // comes through here itself. For "-settings a.xml" the key is not last but its value is, so
    // the flag turns true and the path becomes the root folder plus "/a.xml".
    bool lastHandled = argument.m_isLast;
    const std::wstring& key = argument.m_text;
    std::wstring value;
    if (!argument.m_isSwitch) {
        CKyrCmdLineInfo::ParseArgument(argument);
    } else if (key == L"old") {
        // Zero, or an empty string in the branches below, stands for "not given yet"; the
        // assertion notices a repeated key.
        KyrAssert(m_nPid == 0);
        if (TakeValue(argument, value, lastHandled))
            m_nPid = CKyrStrConversion::Atoi(CKyrStrConversion::WideToStr(value));
    } else if (key == L"settings") {
        KyrAssert(m_sSettingsFile.empty());
        if (TakeValue(argument, value, lastHandled))
            m_sSettingsFile = value;
    } else if (key == L"username") {
        KyrAssert(m_sUserName.empty());
        if (TakeValue(argument, value, lastHandled))
            m_sUserName = value;
    } else if (key == L"password") {
        KyrAssert(m_sPassword.empty());
        if (TakeValue(argument, value, lastHandled))
            m_sPassword = value;
    } else if (key == L"ssn") {
        KyrAssert(m_sessionId == 0);
        if (TakeValue(argument, value, lastHandled))
            m_sessionId = CKyrStrConversion::Atoi64(CKyrStrConversion::WideToStr(value));
    } else if (key == L"us_host") {
        KyrAssert(m_usHost.empty());
        if (TakeValue(argument, value, lastHandled))
            m_usHost = value;
    } else if (key == L"us_port") {
        KyrAssert(m_usPort == 0);
        if (TakeValue(argument, value, lastHandled))
            m_usPort = CKyrStrConversion::Atoi(CKyrStrConversion::WideToStr(value));
    } else if (key == L"steam") {
        KyrAssert(m_steam == false);
        m_steam = true;
    } else {
        CKyrCmdLineInfo::ParseArgument(argument);
    }

    // The settings file named on the command line lies in the root folder.
    if (lastHandled && !m_sSettingsFile.empty())
        m_settingsPath = KyrUpdRootFolder() + L"/" + m_sSettingsFile;
}
