/*
 * Checks how a command line is split and offered to a parser one argument at a time.
 * ParseCommandLine calls the virtual ParseArgument for the arguments after the program name; an
 * override can look ahead with GetNextArgument and drop that argument with SkipNextArgument. The
 * test subclasses record what reaches them, and the base class is checked through its log lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utils/CKyrCmdLineInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// Records what it is offered; "settings" takes the next argument as its value.
class CRecordingParser : public CKyrCmdLineInfo
{
public:
    using CKyrCmdLineInfo::CKyrCmdLineInfo;

    void ParseArgument(const CArgument& argument) override
    {
        m_offered.push_back((argument.m_isSwitch ? L"-" : L"") + argument.m_text + (argument.m_isLast ? L"|last" : L""));
        // On the last argument GetNextArgument returns an empty plain argument, which would be
        // stored as if it were the value.
        if (argument.m_isSwitch && argument.m_text == L"settings" && !argument.m_isLast) {
            CArgument value = GetNextArgument();
            // A switch that follows is no value; it stays in place and is offered in its own turn.
            if (!value.m_isSwitch) {
                m_settings = value.m_text;
                SkipNextArgument();
            }
        }
    }

    std::vector<std::wstring> m_offered;
    std::wstring m_settings;
};

std::vector<std::wstring> Parse(const std::wstring& commandLine)
{
    CRecordingParser parser(commandLine);
    parser.ParseCommandLine();
    return parser.m_offered;
}

TEST(CKyrCmdLineInfoTest, SwitchValuesAreConsumedBySubclass)
{
    // The quotes keep the path and its space in one argument.
    CRecordingParser parser(L"prog.exe -settings \"C:\\My Games\\start.xml\" -steam");
    parser.ParseCommandLine();
    EXPECT_EQ(parser.m_offered, (std::vector<std::wstring>{L"-settings", L"-steam|last"}));
    EXPECT_EQ(parser.m_settings, L"C:\\My Games\\start.xml");

    // Without consuming, the value is offered as a plain argument.
    EXPECT_EQ(Parse(L"prog -old 1234"), (std::vector<std::wstring>{L"-old", L"1234|last"}));
}

TEST(CKyrCmdLineInfoTest, SwitchForms)
{
    struct SCase
    {
        std::wstring commandLine;
        std::vector<std::wstring> offered;
    };
    // A slash starts no switch, upper case is kept, and -a=b is not split at the equals sign.
    const SCase cases[] = {
        {L"prog", {}},
        {L"prog -", {L"-|last"}},
        {L"prog --x", {L"--x|last"}},
        {L"prog /old", {L"/old|last"}},
        {L"prog -Old -a=b", {L"-Old", L"-a=b|last"}},
        {L"prog \"\" -x", {L"", L"-x|last"}}, // an empty argument is no switch
        {L"prog \"-quoted\"", {L"-quoted|last"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.commandLine));
        EXPECT_EQ(Parse(c.commandLine), c.offered);
    }
}

TEST(CKyrCmdLineInfoTest, NextArgumentAfterTheLastIsEmpty)
{
    class CProbe : public CKyrCmdLineInfo
    {
    public:
        using CKyrCmdLineInfo::CKyrCmdLineInfo;
        void ParseArgument(const CArgument& argument) override
        {
            CArgument next = GetNextArgument();
            m_nexts.push_back(next.m_text + (next.m_isSwitch ? L"|switch" : L"") + (next.m_isLast ? L"|last" : L""));
            SkipNextArgument(); // harmless on the last argument
        }
        std::vector<std::wstring> m_nexts;
    };
    CProbe probe(L"prog a -b");
    probe.ParseCommandLine();
    // One entry only: -b was skipped while a was being handled, so it is not offered itself.
    EXPECT_EQ(probe.m_nexts, (std::vector<std::wstring>{L"b|switch|last"}));

    CProbe last(L"prog only");
    last.ParseCommandLine();
    EXPECT_EQ(last.m_nexts, (std::vector<std::wstring>{L""}));
}

TEST(CKyrCmdLineInfoTest, BaseParserLogsWhatItDoesNotParse)
{
    CKyrCmdLineInfo info(L"prog -steam value");
    // The base class consumes nothing, so value arrives as an argument of its own after the
    // switch.
    info.ParseCommandLine();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ParseArgument('steam', true, false): hasn't parsed."));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ParseArgument('value', false, true): hasn't parsed."));
}

TEST(CKyrCmdLineInfoTest, ReadsTheProcessCommandLine)
{
    CKyrCmdLineInfo info;
    const auto& arguments = info.GetArguments();
    ASSERT_FALSE(arguments.empty());
    // Argument 0 is the program itself, so the test binary's name or path has to contain this
    // text.
    EXPECT_NE(arguments[0].m_text.find(L"KyrUtilsTextTest"), std::wstring::npos);
    EXPECT_TRUE(arguments.back().m_isLast);
}

} // namespace
