/*
 * Turns the argument vector into flagged records in the constructor and later walks them with one
 * shared cursor, m_current. An override of ParseArgument that calls SkipNextArgument moves that
 * same cursor, so the loop goes on behind the consumed value.
 */
#include "Utils/CKyrCmdLineInfo.h"

#include "Platform/KyrCommandLine.h"
#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

CKyrCmdLineInfo::CKyrCmdLineInfo()
{
    std::wstring commandLine;
    // On failure the list stays empty, and ParseCommandLine then returns without a call.
    if (!KyrGetCommandLineW(commandLine)) {
        KYR_LOG(KYR_LOG_ERROR, "CommandLineToArgvW failed\n");
        return;
    }
    Split(KyrCommandLineToArgv(commandLine));
}

CKyrCmdLineInfo::CKyrCmdLineInfo(const std::wstring& commandLine) { Split(KyrCommandLineToArgv(commandLine)); }

void CKyrCmdLineInfo::Split(const std::vector<std::wstring>& argv)
{
    for (size_t i = 0; i < argv.size(); ++i) {
        CArgument argument;
        argument.m_text = argv[i];
        argument.m_isLast = i + 1 == argv.size();
        // The first character alone decides: "-port" is stored as "port" with the flag set, "-5"
        // also counts as a switch, and a lone "-" becomes a switch with empty text.
        argument.m_isSwitch = !argument.m_text.empty() && argument.m_text[0] == static_cast<wchar_t>(m_switchChar);
        if (argument.m_isSwitch)
            argument.m_text.erase(0, 1);
        m_arguments.push_back(argument);
    }
}

void CKyrCmdLineInfo::ParseCommandLine()
{
    if (m_arguments.size() < 2)
        return;
    for (m_current = 1; m_current < m_arguments.size(); ++m_current)
        ParseArgument(m_arguments[m_current]);
}

void CKyrCmdLineInfo::ParseArgument(const CArgument& argument)
{
    KYR_LOG(KYR_LOG_LINE, "ParseArgument('%ls', %s, %s): hasn't parsed.", KyrLogText(argument.m_text, KYR_LOG_ADDRESS_BYTES).c_str(),
            argument.m_isSwitch ? "true" : "false", argument.m_isLast ? "true" : "false");
}

CKyrCmdLineInfo::CArgument CKyrCmdLineInfo::GetNextArgument() const
{
    // The m_isLast test keeps m_current + 1 inside the vector.
    if (m_current < m_arguments.size() && !m_arguments[m_current].m_isLast)
        return m_arguments[m_current + 1];
    return CArgument();
}

void CKyrCmdLineInfo::SkipNextArgument()
{
    if (m_current < m_arguments.size() && !m_arguments[m_current].m_isLast)
        ++m_current;
}
