/*
 * Turns whole command lines into parsers and compares what their getters return with what the line
 * said. The first word of a line stands for the program, and the words after it are the keys and
 * values under test. Anything the parser could not use is checked through the captured log, where
 * counts add up within a test, and repeated keys through asserts announced to the test
 * environment.
 */
#include <gtest/gtest.h>

#include <string>

#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "Platform/KyrUnicode.h"
#include "Utils/CKyrMtProcess.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

std::wstring Root() { return KyrTestEnv().GetRootFolder(); }

// Parsing is a separate step after construction, so it is run here and the getters can be read at
// once.
CKyrUpdCmdLineParser Parse(const std::wstring& commandLine)
{
    CKyrUpdCmdLineParser parser(commandLine);
    parser.ParseCommandLine();
    return parser;
}

int Logged(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }

TEST(CKyrUpdCmdLineParserTest, ReadsEveryKey)
{
    // The session id 123456789012 does not fit in 32 bits, so a narrower conversion would show.
    // The quoted password keeps its space and loses its quotes.
    CKyrUpdCmdLineParser parser = Parse(L"start -old 1234 -settings my.xml -username bob -password \"p w\" "
                                        L"-ssn 123456789012 -us_host us.example -us_port 7000 -steam");
    EXPECT_EQ(parser.GetPid(), 1234);
    EXPECT_EQ(parser.GetSettingsFile(), L"my.xml");
    EXPECT_EQ(parser.GetSettingsPath(), Root() + L"/my.xml");
    EXPECT_EQ(parser.GetUserName(), L"bob");
    EXPECT_EQ(parser.GetPassword(), L"p w");
    EXPECT_EQ(parser.GetSessionId(), 123456789012LL);
    EXPECT_EQ(parser.GetUsHost(), L"us.example");
    EXPECT_EQ(parser.GetUsPort(), 7000);
    EXPECT_TRUE(parser.GetSteam());
    EXPECT_EQ(Logged("hasn't parsed"), 0);
}

TEST(CKyrUpdCmdLineParserTest, NoArgumentsKeepTheDefaults)
{
    CKyrUpdCmdLineParser parser = Parse(L"start");
    EXPECT_EQ(parser.GetPid(), 0);
    EXPECT_EQ(parser.GetSessionId(), 0);
    EXPECT_FALSE(parser.GetSteam());
    EXPECT_TRUE(parser.GetUserName().empty());
    EXPECT_EQ(parser.GetSettingsPath(), Root() + L"/" + CKyrMtProcess::GetModuleBaseNameW() + L".xml");
}

TEST(CKyrUpdCmdLineParserTest, MissingValues)
{
    // "old" last: no value.
    CKyrUpdCmdLineParser last = Parse(L"start -old");
    EXPECT_EQ(last.GetPid(), 0);
    EXPECT_EQ(Logged("Wrong command-line parameters!"), 1);
    EXPECT_EQ(Logged("ParseArgument('old', true, true): hasn't parsed."), 1);

    // "old" followed by a switch: no value, and the switch is parsed as itself.
    CKyrUpdCmdLineParser followed = Parse(L"start -old -steam");
    EXPECT_EQ(followed.GetPid(), 0);
    EXPECT_TRUE(followed.GetSteam());
    // Two in all: one from the first line and one from this one.
    EXPECT_EQ(Logged("Wrong command-line parameters!"), 2);
}

TEST(CKyrUpdCmdLineParserTest, RepeatedKeyAssertsAndTheNewValueWins)
{
    // Both asserts are announced before the parse that raises them; the same calls afterwards
    // return 1 each.
    KyrTestEnv().ExpectKyrAssert("m_usPort == 0");
    KyrTestEnv().ExpectKyrAssert("m_steam == false");
    CKyrUpdCmdLineParser parser = Parse(L"start -us_port 7000 -us_port 7001 -steam -steam");
    EXPECT_EQ(parser.GetUsPort(), 7001);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_usPort == 0"), 1);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_steam == false"), 1);
}

TEST(CKyrUpdCmdLineParserTest, KeysAreExactAndOthersAreOnlyLogged)
{
    // "-Old" differs in case and is no key, so its 5 becomes a loose word instead of a value.
    // Parsing goes on past all three, and "-old 7" still gives 7.
    CKyrUpdCmdLineParser parser = Parse(L"start -Old 5 loose -old 7");
    EXPECT_EQ(parser.GetPid(), 7);
    EXPECT_EQ(Logged("ParseArgument('Old', true, false): hasn't parsed."), 1);
    EXPECT_EQ(Logged("ParseArgument('5', false, false): hasn't parsed."), 1);
    EXPECT_EQ(Logged("ParseArgument('loose', false, false): hasn't parsed."), 1);
}

TEST(CKyrUpdCmdLineParserTest, SettingsFileLiesInTheRootFolder)
{
    // Also an absolute name, and also when the value is not the last argument.
    EXPECT_EQ(Parse(L"start -settings /etc/my.xml").GetSettingsPath(), Root() + L"/" + L"/etc/my.xml");
    EXPECT_EQ(Parse(L"start -settings my.xml -steam").GetSettingsPath(), Root() + L"/my.xml");
}

TEST(CKyrUpdCmdLineParserTest, NumbersThatAreNotNumbersGiveZero)
{
    // Zero is also the default for both numbers, so only the log lines show that a conversion was
    // tried and failed.
    CKyrUpdCmdLineParser parser = Parse(L"start -old abc -ssn xyz");
    EXPECT_EQ(parser.GetPid(), 0);
    EXPECT_EQ(parser.GetSessionId(), 0);
    EXPECT_EQ(Logged("Cannot convert 'abc'"), 1);
    EXPECT_EQ(Logged("Cannot convert 'xyz'"), 1);
}

} // namespace
