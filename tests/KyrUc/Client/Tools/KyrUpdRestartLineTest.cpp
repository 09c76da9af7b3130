/*
 * Checks the command line with which the updater starts itself again: the earlier arguments must
 * survive, and "-old" must carry the id of the process being replaced. Most cases go through
 * Restart, which fixes the program and the id so that the results do not depend on the running
 * process. They are compared first as exact text, then as arguments after splitting the line
 * again; the last test uses the real process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrCommandLine.h"
#include "Utils/CKyrMtProcess.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

const std::wstring kProgram = L"/opt/game/start";

// The id 5678 differs from the ids in the input lines, so an old value left in place would show.
std::wstring Restart(const std::wstring& commandLine, const std::wstring& extra = L"")
{
    return KyrBuildRestartCommandLine(commandLine, kProgram, 5678, extra);
}

TEST(KyrUpdRestartLineTest, Goldens)
{
    struct SGolden
    {
        const wchar_t* commandLine;
        const wchar_t* extra;
        const wchar_t* expected;
    };
    const SGolden goldens[] = {
        // The value of "old" becomes this process's id; other values are quoted.
        {L"start -username bob -old 1234", L"", L"\"/opt/game/start\" -username \"bob\" -old 5678"},
        // Without "old" one is appended.
        {L"start -steam", L"", L"\"/opt/game/start\" -steam -old 5678"},
        {L"start", L"", L"\"/opt/game/start\" -old 5678"},
        {L"start -ssn 42", L"-x", L"\"/opt/game/start\" -ssn \"42\" -old 5678 -x"},
        // A value that reads "old" is a value like any other.
        {L"start -username old -password secret", L"",
         L"\"/opt/game/start\" -username \"old\" -password \"secret\" -old 5678"},
        // "-old" without a value (followed by a switch, or last) is replaced by one with the id.
        {L"start -old -steam", L"", L"\"/opt/game/start\" -steam -old 5678"},
        {L"start -steam -old", L"", L"\"/opt/game/start\" -steam -old 5678"},
        // Quotes are escaped, trailing backslashes doubled before the closing quote.
        {L"start -password \"a\\\"b\"", L"", L"\"/opt/game/start\" -password \"a\\\"b\" -old 5678"},
        {L"start -settings \"C:\\dir\\\\\"", L"", L"\"/opt/game/start\" -settings \"C:\\dir\\\\\" -old 5678"},
        {L"start -username \"two words\"", L"", L"\"/opt/game/start\" -username \"two words\" -old 5678"},
    };
    for (const SGolden& golden : goldens) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(golden.commandLine)));
        EXPECT_EQ(Restart(golden.commandLine, golden.extra), golden.expected);
    }
}

TEST(KyrUpdRestartLineTest, SplittingTheLineGivesBackTheArguments)
{
    struct SCase
    {
        std::vector<std::wstring> arguments; // after the program
        std::vector<std::wstring> expected;  // as the new copy reads them
    };
    // A value ending in a backslash, such as ends\, would escape its closing quote if written back
    // undoubled, and -old 5678 would be swallowed by the password. An empty value needs its
    // quotes, or the argument would vanish. With "-old" given twice, both values become 5678 and
    // no further one is appended.
    const SCase cases[] = {
        {{L"-username", L"bob", L"-old", L"1234"}, {L"-username", L"bob", L"-old", L"5678"}},
        {{L"-username", L"old", L"-password", L"pw"}, {L"-username", L"old", L"-password", L"pw", L"-old", L"5678"}},
        {{L"-password", L"say \"hi\""}, {L"-password", L"say \"hi\"", L"-old", L"5678"}},
        {{L"-password", L"ends\\"}, {L"-password", L"ends\\", L"-old", L"5678"}},
        {{L"-password", L"ends\\\\", L"-steam"}, {L"-password", L"ends\\\\", L"-steam", L"-old", L"5678"}},
        {{L"-password", L"\\\"", L"-us_port", L"7000"},
         {L"-password", L"\\\"", L"-us_port", L"7000", L"-old", L"5678"}},
        // A password that tries to smuggle in a switch stays one value.
        {{L"-password", L"x\" -old \"1"}, {L"-password", L"x\" -old \"1", L"-old", L"5678"}},
        {{L"-settings", L"my settings.xml", L"loose"}, {L"-settings", L"my settings.xml", L"loose", L"-old", L"5678"}},
        {{L"-username", L""}, {L"-username", L"", L"-old", L"5678"}},
        {{L"-old", L"1", L"-old", L"2"}, {L"-old", L"5678", L"-old", L"5678"}},
        {{L"-old", L"-steam"}, {L"-steam", L"-old", L"5678"}},
    };
    for (const SCase& c : cases) {
        std::vector<std::wstring> argv = {L"/opt/game/start"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // Joining bare arguments here lets the cases do without hand-written quoting; the line is
        // then rebuilt and split, so the whole round trip is compared.
        const std::wstring commandLine = KyrArgvToCommandLine(argv);
        SCOPED_TRACE(testing::PrintToString(commandLine));
        std::vector<std::wstring> split = KyrCommandLineToArgv(Restart(commandLine));
        // Stops the test on an empty result, since the program and the arguments after it are read
        // from the split line next.
        ASSERT_FALSE(split.empty());
        EXPECT_EQ(split[0], kProgram);
        EXPECT_EQ(std::vector<std::wstring>(split.begin() + 1, split.end()), c.expected);
    }
}

TEST(KyrUpdRestartLineTest, RestartOfThisProcessNamesItsProgramAndId)
{
    std::wstring line = KyrRestartApplication(L"");
    std::vector<std::wstring> split = KyrCommandLineToArgv(line);
    ASSERT_GE(split.size(), 3u);
    EXPECT_EQ(split[0], CKyrMtProcess::GetModuleNameW());
    // No extra text was given, so the switch and its id are the last two arguments. Whatever
    // arguments the test program itself was started with may stand before them and are not
    // compared.
    EXPECT_EQ(split[split.size() - 2], L"-old");
    EXPECT_EQ(split.back(), std::to_wstring(getpid()));
}

} // namespace
