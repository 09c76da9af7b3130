// The start of the game: both pipe messages byte for byte, the game's command line, and the whole
// start against the stand-in game client (tests/Support/KyrFakeGameClient.cpp) in its behaviours.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "KyrUc/Game/CKyrNetInfoPipeMessage.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "KyrUc/Game/KyrUcStartGame.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrUnicode.h"
#include "Platform/KyrFolderAccess.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrFakeGameReport.h"
#include "tests/Support/KyrTestMember.h"
#include "tests/Support/KyrTestSignedBuild.h"
#include "tests/Support/KyrTestWait.h"

namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<unsigned char>;

// Little-endian bytes of value at offset.
void Put(TBytes& bytes, size_t offset, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}
void PutText(TBytes& bytes, size_t offset, const std::string& text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(offset));
}

TBytes SessionBytes(int value, int64_t sessionId, const std::string& text)
{
    unsigned char msg[KYR_GAME_SESSION_MSG_SIZE];
    memset(msg, 0xcc, sizeof(msg));
    KyrGameSessionWriteMsg(value, sessionId, text, msg);
    return TBytes(msg, msg + sizeof(msg));
}

TBytes NetInfoBytes(const CKyrNetInfoPipeMessage& msg) { return TBytes(msg.GetBytes(), msg.GetBytes() + KYR_NI_PIPE_MSG_SIZE); }

TEST(KyrUcGameMessagesTest, BothMessagesCarryEveryFieldAtItsOffset)
{
    TBytes expected(272, 0);
    Put(expected, 0, 7, 4);
    Put(expected, 4, 0x1122334455667788, 8);
    Put(expected, 12, 5, 4);
    PutText(expected, 16, "srv-7");
    EXPECT_EQ(SessionBytes(7, 0x1122334455667788, "srv-7"), expected);

    CKyrNetInfoPipeMessage msg;
    msg.SetSessionId(-2);
    msg.SetRC("10.0.0.1", 7101);
    msg.SetSS("ss.example", 7102);
    msg.SetCS("cs", 65535);
    msg.SetLoginType(3);
    msg.SetRegion("eu");
    msg.SetSteam(true);
    msg.SetTjcPort(0);
    TBytes net(301, 0);
    Put(net, 0, static_cast<uint64_t>(-2), 8);
    Put(net, 8, 7101, 4);
    Put(net, 12, 8, 4);
    PutText(net, 16, "10.0.0.1");
    Put(net, 80, 7102, 4);
    Put(net, 84, 10, 4);
    PutText(net, 88, "ss.example");
    Put(net, 152, 65535, 4);
    Put(net, 156, 2, 4);
    PutText(net, 160, "cs");
    Put(net, 224, 3, 4);
    Put(net, 228, 2, 4);
    PutText(net, 232, "eu");
    net[296] = 1;
    EXPECT_EQ(NetInfoBytes(msg), net);

    // The TJC port is one unaligned 32-bit value right after the one-byte Steam flag.
    msg.SetTjcPort(0x0a0b0c0d);
    msg.SetSteam(false);
    net[296] = 0;
    Put(net, 297, 0x0a0b0c0d, 4);
    EXPECT_EQ(NetInfoBytes(msg), net);

    KyrTestEnv().Capture().Clear();
    msg.Log("Send Pipe:");
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "Send Pipe: Pipe Message RC = 10.0.0.1:7101 SS = ss.example:7102 CS = cs:65535 TJC port = 168496141"));
}

TEST(KyrUcGameMessagesTest, TextsBeyondTheirFieldsNeverLeaveTheMessage)
{
    // A 63-byte text goes whole; 64 bytes leave the field empty (its port stays) with the line.
    struct SCase
    {
        const char* name;
        void (CKyrNetInfoPipeMessage::*set)(const std::string&, int);
        size_t offset;
        const char* line;
    };
    const SCase cases[] = {
        {"RC", &CKyrNetInfoPipeMessage::SetRC, 8, "CKyrNetInfoPipeMessage::SetRC Host Length > KYR_NI_PIPE_MAX_DATA_SIZE"},
        {"SS", &CKyrNetInfoPipeMessage::SetSS, 80, "CKyrNetInfoPipeMessage::SetSS Host Length > KYR_NI_PIPE_MAX_DATA_SIZE"},
        {"CS", &CKyrNetInfoPipeMessage::SetCS, 152, "CKyrNetInfoPipeMessage::SetCS Host Length > KYR_NI_PIPE_MAX_DATA_SIZE"},
        {"region", nullptr, 224, "CKyrNetInfoPipeMessage::SetRegion Region Length > KYR_NI_PIPE_MAX_DATA_SIZE"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = [&](CKyrNetInfoPipeMessage& msg, const std::string& text) {
            if (c.set != nullptr)
                (msg.*c.set)(text, 4000);
            else
                msg.SetRegion(text);
        };
        CKyrNetInfoPipeMessage msg;
        KyrTestEnv().Capture().Clear();
        set(msg, std::string(63, 'h'));
        EXPECT_FALSE(KyrTestEnv().Capture().Contains(c.line));
        TBytes expected(301, 0);
        if (c.set != nullptr)
            Put(expected, c.offset, 4000, 4);
        Put(expected, c.offset + 4, 63, 4);
        PutText(expected, c.offset + 8, std::string(63, 'h'));
        EXPECT_EQ(NetInfoBytes(msg), expected);

        // The longer text replaces the earlier one: nothing of it is left.
        set(msg, std::string(64, 'x'));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        TBytes empty(301, 0);
        if (c.set != nullptr)
            Put(empty, c.offset, 4000, 4);
        EXPECT_EQ(NetInfoBytes(msg), empty);
    }

    // The session text: 256 bytes fill the field; a 257-byte text is cut to them with an error line.
    KyrTestEnv().Capture().Clear();
    TBytes full = SessionBytes(1, 2, std::string(256, 't'));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Text Length"));
    std::string text(256, 't');
    text += 'X';
    EXPECT_EQ(SessionBytes(1, 2, text), full);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CKyrPakPipeUc::SendGameSession Text Length 257 > 256, the text is cut"));
    EXPECT_EQ(full[12], 0);
    EXPECT_EQ(full[13], 1); // 256
}

TEST(KyrUcGameCommandLineTest, TheProgramPathSplitsBackWhole)
{
    CKyrTestSettings& settings = KyrTestEnv().Settings();
    const char* const* names = CKyrUcSettings::GetRecordNames();
    settings.SetNames(std::vector<std::string>(names, names + CKyrUcSettings::KYR_UCS_RECORD_COUNT));
    struct SCase
    {
        std::wstring root;
        std::string machine;
        std::wstring x86;
        std::wstring x64;
        std::wstring parameters;
        std::wstring line;    // empty: refused
        std::wstring program; // as the splitter reads it back
    };
    const SCase cases[] = {
        {L"/opt/game", "x86_64", L"Bin32\\Game.exe", L"Bin64\\Game.exe", L"-launcher",
         L"/opt/game\\Bin64\\Game.exe -launcher", L"/opt/game\\Bin64\\Game.exe"},
        {L"/opt/game", "aarch64", L"Bin32\\Game.exe", L"Bin64\\Game.exe", L"-launcher",
         L"/opt/game\\Bin64\\Game.exe -launcher", L"/opt/game\\Bin64\\Game.exe"},
        {L"/opt/game", "i686", L"Bin32\\Game.exe", L"Bin64\\Game.exe", L"-launcher",
         L"/opt/game\\Bin32\\Game.exe -launcher", L"/opt/game\\Bin32\\Game.exe"},
        {L"/opt/game", "armv7l", L"Bin32\\Game.exe", L"Bin64\\Game.exe", L"",
         L"/opt/game\\Bin32\\Game.exe ", L"/opt/game\\Bin32\\Game.exe"},
        // Blanks: the path goes inside quotes; the parameters follow after one blank as written.
        {L"/home/a b/My Games", "x86_64", L"x", L"Bin64\\Game.exe", L"-launcher \"-opt=a b\"",
         L"\"/home/a b/My Games\\Bin64\\Game.exe\" -launcher \"-opt=a b\"", L"/home/a b/My Games\\Bin64\\Game.exe"},
        // A quote in the folder: it stays a part of the path instead of ending it.
        {L"/home/a\"b", "x86_64", L"x", L"Bin64\\Game.exe", L"-launcher",
         L"/home/a\"b\\Bin64\\Game.exe -launcher", L"/home/a\"b\\Bin64\\Game.exe"},
        // A record that ends in a backslash does not swallow the closing quote.
        {L"/home/a b", "x86_64", L"x", L"Bin64\\", L"-launcher", L"\"/home/a b\\Bin64\\\" -launcher",
         L"/home/a b\\Bin64\\"},
        // A quote and a blank cannot both be written in a program path: nothing is started.
        {L"/home/a \"b", "x86_64", L"x", L"Bin64\\Game.exe", L"-launcher", L"", L""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(KyrWideToUtf8(c.root) + " " + c.machine);
        settings.SetValueW(CKyrUcSettings::KYR_UCS_GAME_CLIENT_PATH_X86, c.x86);
        settings.SetValueW(CKyrUcSettings::KYR_UCS_GAME_CLIENT_PATH_X64, c.x64);
        settings.SetValueW(CKyrUcSettings::KYR_UCS_GAME_CLIENT_PARAMETERS, c.parameters);
        KyrTestEnv().Capture().Clear();
        std::wstring line = L"unchanged";
        const bool built = KyrUcGameCommandLine(c.root, settings, c.machine, line);
        if (c.line.empty()) {
            EXPECT_FALSE(built);
            EXPECT_EQ(line, L"unchanged");
            EXPECT_TRUE(KyrTestEnv().Capture().Contains("The game's path cannot be written on a command line"));
            continue;
        }
        ASSERT_TRUE(built);
        EXPECT_EQ(line, c.line);
        const std::vector<std::wstring> argv = KyrCommandLineToArgv(line);
        ASSERT_FALSE(argv.empty());
        EXPECT_EQ(argv[0], c.program);
        std::vector<std::wstring> parameters = KyrCommandLineToArgv(L"p " + c.parameters);
        parameters.erase(parameters.begin());
        EXPECT_EQ(std::vector<std::wstring>(argv.begin() + 1, argv.end()), parameters);
    }
}

// The start against the stand-in game client, in a private runtime and registry folder.
class KyrUcStartGameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        fs::create_directories(m_root + "/run");
        fs::permissions(m_root + "/run", fs::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        setenv("KYR_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        m_servers.m_rcHost = "rc.example";
        m_servers.m_rcPort = 7101;
        m_servers.m_ssHost = "10.1.2.3";
        m_servers.m_ssPort = 7102;
        m_servers.m_csHost = std::string(63, 'c');
        m_servers.m_csPort = 7103;
        m_servers.m_gamePipeNumber = 12;
        m_servers.m_gamePipeText = "world-2";
        m_session.m_sessionId = 0x7000000000000123;
        m_session.m_loginType = 3;
        // What an earlier game left behind.
        KyrWriteProblemType(3);
        KyrWriteGameHistoryValue("GhGameId", 55);
        KyrWriteDisconnectReason(L"kicked");
        // The game client of the install folder (the environment's root) hands its arguments to the
        // stand-in; the run's signed build names it, as a launcher running as root requires.
        fs::create_directories(m_root + "/Bin64");
        std::ofstream(m_root + "/Bin64/Game.exe", std::ios::trunc)
            << "#!/bin/sh\nexec '" << KYR_FAKE_GAME_CLIENT << "' \"$@\"\n";
        fs::permissions(m_root + "/Bin64/Game.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        m_build = KyrTestSignedBuild(m_root, {"Bin64/Game.exe"}, m_key);
        ASSERT_TRUE(m_build);
    }
    void TearDown() override
    {
        unsetenv("KYR_RUNTIME_DIR");
        unsetenv("KYR_REGISTRY_DIR");
    }

    std::wstring CommandLine(const std::string& options)
    {
        std::wstring program;
        EXPECT_TRUE(KyrQuoteProgramPath(KyrUtf8ToWide(m_root) + L"\\Bin64\\Game.exe", program));
        return program + L" --report " + KyrUtf8ToWide(Report()) + L" " + KyrUtf8ToWide(options);
    }
    bool StartGame(const std::string& options, bool steam, const SKyrUcGamePipeWaits& waits = SKyrUcGamePipeWaits())
    {
        return KyrUcStartGame(CommandLine(options), m_servers, m_session, "eu", steam, m_build, m_failure, waits);
    }
    std::string Report() const { return m_root + "/report.txt"; }
    TKyrFakeGameReport ReadReport() const { return KyrFakeGameReadReport(Report()); }

    std::string m_root;
    CKyrUcNetEvent m_servers{CKyrUcNetEvent::KIND_GET_SERVERS_REPLY};
    SKyrUcSessionInfo m_session;
    CKyrTestRsaKey m_key{1024};
    CKyrSmartPtr<CKyrBuildInfo> m_build;
    std::string m_failure;
};

TEST_F(KyrUcStartGameTest, TheGameGetsBothMessagesAfterTheHistoryWasReset)
{
    ASSERT_TRUE(StartGame("-launcher", true)) << m_failure;
    EXPECT_EQ(ReadReport(), KyrFakeGameExpectedReport(m_servers, m_session.m_sessionId, 3, "eu", true));
    // Both answers were read: neither wait ended on the game's exit.
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("has ended"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Send Pipe: Pipe Message RC = rc.example:7101"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("did not take"));
    // The session id shows by its last digits only.
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(" Send Net Info Pipe And Wait: Session ***9123, Rc "
                                                "rc.example:7101, Region eu, Steam 1"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("80704505322"));
}

TEST_F(KyrUcStartGameTest, AGameThatLeavesEndsTheWaitsAtOnce)
{
    struct SCase
    {
        const char* options;
        bool sessionTaken;
    };
    // Leaving before reading ends both sends; leaving after the read without an answer lets the
    // launcher go on to the second pipe, which is still created and ends with the game.
    const SCase cases[] = {{"--exit-before-read", false}, {"--no-answer", true}, {"--first-pipe-only", true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.options);
        KyrTestEnv().Capture().Clear();
        fs::remove(Report());
        EXPECT_TRUE(StartGame(c.options, false)) << m_failure;
        TKyrFakeGameReport report = ReadReport();
        EXPECT_EQ(report["result"], "ok");
        EXPECT_EQ(report.count("session.text") != 0, c.sessionTaken);
        EXPECT_EQ(report.count("netinfo.size"), 0u);
        EXPECT_EQ(KyrTestEnv().Capture().Contains("The game did not take its session message"), !c.sessionTaken);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(" Send Net Info Pipe And Wait"));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("The game did not take its network information"));
    }
}

// An answer that never comes holds neither side beyond its bound. A game whose answer to the session
// message was lost goes on to the network information: the launcher made that pipe before the game
// started, and the game's arrival there ends its wait for the answer (with the launcher's bounds, a
// wait that ran out would take a minute, and the game would have found no pipe meanwhile).
TEST_F(KyrUcStartGameTest, AGameThatGoesOnWithoutItsFirstAnswerIsServedAtOnce)
{
    ASSERT_TRUE(StartGame("--lose-session-answer", false)) << m_failure;
    TKyrFakeGameReport expected = KyrFakeGameExpectedReport(m_servers, m_session.m_sessionId, 3, "eu", false);
    expected["session.answer"] = "withheld";
    EXPECT_EQ(ReadReport(), expected);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "The game went on to its next pipe without an answer on \\\\.\\pipe\\KyrCryEnginePipeUc; none is waited for"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("did not answer"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("did not take"));
}

// A game that answers neither message, or stalls after the first, gets the launcher's line naming the
// bound that ended its wait; the launcher then closes its pipes, which the game sees within its own
// bound. Only the waits for what this game never does are short: its start and its steps take what
// they take.
TEST_F(KyrUcStartGameTest, AGameThatNeverAnswersHoldsTheLauncherOnlyForItsBound)
{
    struct SCase
    {
        const char* options;
        SKyrUcGamePipeWaits waits;
        std::vector<std::string> lines; // the launcher's
        std::string end;                // the pipe the game saw closed
        bool netInfo;                   // the game got its network information
    };
    const SCase cases[] = {
        // The session answer's wait ends when the game goes on; the net-info answer never comes.
        {"--withhold-answers",
         {KYR_GAME_PIPE_TIMEOUT, KYR_NI_PIPE_TIMEOUT, KYR_GAME_PIPE_TIMEOUT, 3.0f},
         {"The game did not answer on \\\\.\\pipe\\KyrPipeNetInfo within 3 s"},
         "the launcher closed \\\\.\\pipe\\KyrPipeNetInfo",
         true},
        // Neither the session answer nor the game's connection to the net-info pipe ever comes.
        {"--stall-after-session",
         {KYR_GAME_PIPE_TIMEOUT, 3.0f, 2.0f, 3.0f},
         {"The game did not answer on \\\\.\\pipe\\KyrCryEnginePipeUc within 2 s",
          "The game did not connect to \\\\.\\pipe\\KyrPipeNetInfo within 3 s",
          "The game did not take its network information"},
         "the launcher closed \\\\.\\pipe\\KyrCryEnginePipeUc",
         false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.options);
        KyrTestEnv().Capture().Clear();
        fs::remove(Report());
        ASSERT_TRUE(StartGame(c.options, false, c.waits)) << m_failure;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(line)) << line;
        EXPECT_FALSE(KyrTestEnv().Capture().Contains("did not take its session message"));
        // The game writes its report once it saw the launcher's end of the pipe close.
        ASSERT_TRUE(KyrTestWaitUntil([&] { return fs::exists(Report()); }, 60.0));
        TKyrFakeGameReport report = ReadReport();
        EXPECT_EQ(report["result"], "ok");
        EXPECT_EQ(report["end"], c.end);
        EXPECT_EQ(report["session.answer"], "withheld");
        EXPECT_EQ(report["session.id"], std::to_string(m_session.m_sessionId));
        EXPECT_EQ(report.count("netinfo.session") != 0, c.netInfo);
        EXPECT_EQ(report["netinfo.answer"], c.netInfo ? "withheld" : "");
    }
}

TEST_F(KyrUcStartGameTest, WithoutItsSessionPipeTheGameIsNotStarted)
{
    // Another launcher serves the game pipe.
    CKyrSmartPtr<CKyrPakPipeUc> other = new CKyrPakPipeUc();
    ASSERT_TRUE(other->CreateForGame());
    EXPECT_FALSE(StartGame("", false));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("The game's session pipe cannot be created"));
    EXPECT_EQ(m_failure.rfind("the game's session pipe cannot be made: ", 0), 0u) << m_failure;
    EXPECT_FALSE(fs::exists(Report()));
    EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 3); // untouched
}

// As root the game client is started only as the signed build has it and while nobody else can
// change it: a member of group users who holds it open for writing, changed it, or put a program the
// build does not name in its place, gets nothing run; the line names the file and why, in the words
// both shells show.
TEST_F(KyrUcStartGameTest, AsRootOnlyTheBuildsOwnGameClientStarts)
{
    const std::string why = CKyrTestMember::WhyImpossible();
    if (!why.empty())
        GTEST_SKIP() << why;
    fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The game's folder as the grant leaves it (the runtime folder beside it stays the launcher's).
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root + "/Bin64", "users"), KYR_GRANT_OK);
    const std::string game = m_root + "/Bin64/Game.exe";
    const std::string shown = "'" + m_root + "\\Bin64\\Game.exe' is not started as root: ";
    CKyrTestMember member;
    const std::string planted = "#!/bin/sh\nid -u > '" + m_root + "/canary'\n";
    struct SCase
    {
        const char* name;
        std::function<std::string()> member; // what the member does ("done" when it did), or null
        bool stays;
        std::string why;
    };
    const SCase cases[] = {
        {"a writer the member holds", [&] { return open(game.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? "done" : strerror(errno); },
         true, "another process holds it open for writing"},
        {"the member's own program in its place",
         [&] {
             std::ofstream(game + ".new") << planted;
             chmod((game + ".new").c_str(), 0755);
             return rename((game + ".new").c_str(), game.c_str()) == 0 ? "done" : strerror(errno);
         },
         false, "it differs from the build: "},
        {"the build's size, other bytes",
         [&] {
             std::ifstream in(game);
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             text[text.size() - 2] = 'X';
             std::ofstream(game + ".new") << text;
             chmod((game + ".new").c_str(), 0755);
             return rename((game + ".new").c_str(), game.c_str()) == 0 ? "done" : strerror(errno);
         },
         false, "it differs from the build at block 0"},
    };
    std::ifstream in(game);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        fs::remove(Report());
        std::string result;
        ASSERT_TRUE(member.Run(c.member, result, c.stays));
        ASSERT_EQ(result, "done");
        EXPECT_FALSE(StartGame("-launcher", false));
        EXPECT_EQ(m_failure.rfind(shown + c.why, 0), 0u) << m_failure;
        EXPECT_EQ(KyrUcGameStartFailure(m_failure), "The game does not start: " + m_failure + ".");
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(shown + c.why));
        EXPECT_FALSE(fs::exists(Report()));
        EXPECT_FALSE(fs::exists(m_root + "/canary"));
        member.Release();
        std::ofstream(game, std::ios::trunc) << original;
        chmod(game.c_str(), 0755);
    }
    // The game the build names is started from the file that was checked.
    KyrTestEnv().Capture().Clear();
    ASSERT_TRUE(StartGame("-launcher", false)) << m_failure;
    EXPECT_EQ(ReadReport()["result"], "ok");
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("equals the build; the checked file is started as root"));
}

} // namespace
