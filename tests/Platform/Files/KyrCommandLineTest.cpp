/*
 * Pins how a Windows command line is split into arguments and how arguments are joined into one. A
 * table of literal pairs fixes the splitter first; the round trip then judges the joiner through
 * that splitter, so a splitting fault can fail both. Two tests depend on the running test
 * program's own name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/KyrCommandLine.h"
#include "Platform/KyrUnicode.h"

namespace {

using Args = std::vector<std::wstring>;

TEST(KyrCommandLineTest, SplitsByTheWindowsQuotingRules)
{
    struct SCase
    {
        std::wstring commandLine;
        Args argv;
    };
    // For example, """a""" gives "a" with its quotes: the first quote opens, the next two yield a
    // literal quote and close, and the same happens after the a.
    const SCase cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog \t a \t b  ", {L"prog", L"a", L"b"}},
        {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
        {L"prog a\"b c\"d", {L"prog", L"ab cd"}},
        {L"prog \"\"", {L"prog", L""}},
        {L"prog \"\" \"\"", {L"prog", L"", L""}},
        // Backslashes are literal unless they precede a quote.
        {L"prog C:\\dir\\ x", {L"prog", L"C:\\dir\\", L"x"}},
        {L"prog a\\\\b", {L"prog", L"a\\\\b"}},
        // 2n backslashes + quote: n backslashes, the quote delimits; 2n+1: n backslashes and a quote.
        {L"prog \"a\\\\\" b", {L"prog", L"a\\", L"b"}},
        {L"prog a\\\"b", {L"prog", L"a\"b"}},
        {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},
        {L"prog \"C:\\My Dir\\\\\"", {L"prog", L"C:\\My Dir\\"}},
        // Two quotes inside a quoted part: a literal quote, and the quoted part ends.
        {L"prog \"a\"\"b c\"", {L"prog", L"a\"b", L"c"}},
        {L"prog \"\"\"a\"\"\"", {L"prog", L"\"a\""}},
        // The program path: quotes delimit it and backslashes are literal.
        {L"\"C:\\Program Files\\game\\start.exe\" -old 12", {L"C:\\Program Files\\game\\start.exe", L"-old", L"12"}},
        {L"C:\\a\\\"b c", {L"C:\\a\\\"b", L"c"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(KyrWideToUtf8(c.commandLine));
        EXPECT_EQ(KyrCommandLineToArgv(c.commandLine), c.argv);
    }
}

// A line of blanks still yields one element, the running program's path, so renaming the test
// binary breaks this check.
TEST(KyrCommandLineTest, EmptyCommandLineNamesTheProgram)
{
    Args argv = KyrCommandLineToArgv(L"  ");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_NE(argv[0].find(L"KyrPlatformFilesTest"), std::wstring::npos);
}

TEST(KyrCommandLineTest, JoinedArgumentsSplitBackUnchanged)
{
    // No program path here holds a quote, since backslashes cannot escape one there. The argument
    // ending in "kinds" and two backslashes has spaces, so inside quotes it needs four before the
    // closing quote.
    const Args cases[] = {
        {L"/opt/game/start", L"plain", L"two words", L"", L"tab\there"},
        {L"/path with space/start", L"quote\"inside", L"\"", L"trailing\\", L"both \\\" kinds\\\\", L"\\\\server\\share"},
        {L"prog", L"-settings", L"C:\\My Games\\start.xml", L"-steam", L"\u041f\u0440\u0438\u0432\u0435\u0442"},
    };
    for (const Args& argv : cases) {
        std::wstring joined = KyrArgvToCommandLine(argv);
        SCOPED_TRACE(KyrWideToUtf8(joined));
        EXPECT_EQ(KyrCommandLineToArgv(joined), argv);
    }
}

TEST(KyrCommandLineTest, ProcessCommandLineSplitsIntoItsArguments)
{
    std::wstring commandLine;
    ASSERT_TRUE(KyrGetCommandLineW(commandLine));
    Args argv = KyrCommandLineToArgv(commandLine);
    // Stops the test before argv[0] is read from an empty vector.
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(argv[0].find(L"KyrPlatformFilesTest"), std::wstring::npos);
}

} // namespace
