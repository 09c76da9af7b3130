/*
 * Checks the log from formatting a record to delivering it to an output. Some tests build a record
 * or a log of their own, while others write through the shared test environment and read back what
 * its capture received. Covered are the exact line layout, the list of ignored sources, the
 * one-time banner, long and null formats, and logging with no environment or log installed. Tests
 * that count captured lines need the shared capture to be empty when they start.
 */
#include <gtest/gtest.h>
#include <regex>

#include "Platform/KyrThread.h"
#include "Utils/CKyrLog.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

std::string Utf8(const std::wstring& text) { return CKyrStrConversion::WideToUtf8(text); }

// A record with fixed fields, for golden lines.
IKyrLogOutput::CLogMessage FixedMessage(int level, int source, uint32_t thread, const char* text)
{
    // The expected lines end in "KyrSocket.cpp(213)", so the formatter must cut the directories at
    // backslashes; the path in the last check of GoldenLines does the same for forward slashes.
    IKyrLogOutput::CLogMessage message(level, "C:\\src\\KyrNet\\KyrSocket.cpp", 213);
    message.m_eventSource = source;
    message.m_threadId = thread;
    message.m_text = CKyrStrConversion::Utf8ToWide(text);
    message.m_localTime = SKyrDateTime{2021, 3, 5, 9, 7, 2, 5};
    return message;
}

// Supplies extra text, which must appear between the line's prefix and the message text.
class CPlayerMessage : public IKyrLogOutput::CLogMessage
{
public:
    using CLogMessage::CLogMessage;
    std::string GetExtraText() const override { return "extra"; }
};

TEST(CKyrLog, GoldenLines)
{
    struct SCase
    {
        int level;
        int source;
        uint32_t thread;
        int64_t player;
        const char* expected;
    };
    // Levels 0 to 3 give the letters l, w, E and i, and a level outside that range gives "?".
    // Source -1 leaves out the source brackets, while the unknown source 99 leaves them empty.
    // Thread ids are padded to four digits but not cut, so 7 becomes 0007 and 123456 stays whole.
    const SCase cases[] = {
        {2, KYR_LOGSRC_SOCKET, 1042, -1, "E[1042] [SOCKET] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {0, -1, 7, -1, "l[0007] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {1, KYR_LOGSRC_LOCKMON, 123456, -1, "w[123456] [LOCKMON] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {3, -1, 7, 5, "i[0007] text playerSOI='5' [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {0, 99, 7, -1, "l[0007] [] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {7, -1, 7, -1, "?[0007] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
        {-1, -1, 7, -1, "?[0007] text [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto message = FixedMessage(c.level, c.source, c.thread, "text");
        // The id is split into two 32-bit halves: 5 gives low 5 and high 0, while -1 gives
        // 0xFFFFFFFF in both and must print no playerSOI field. The cast to unsigned keeps the
        // shift free of sign effects.
        message.m_playerIdLow = static_cast<uint32_t>(c.player);
        message.m_playerIdHigh = static_cast<uint32_t>(static_cast<uint64_t>(c.player) >> 32);
        EXPECT_EQ(Utf8(message.FormatLine()), c.expected);
    }
    CPlayerMessage extra(0, "/home/src/unix/path.cpp", 1);
    extra.m_threadId = 12;
    extra.m_text = L"t";
    extra.m_localTime = SKyrDateTime{2021, 12, 31, 23, 59, 59, 999};
    EXPECT_EQ(Utf8(extra.FormatLine()), "l[0012] extra t [2021:12:31 23:59:59.999 path.cpp(1)]\n");
}

TEST(CKyrLog, WrittenRecordCarriesCallerFields)
{
    KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_ROUTER, "value %d and %s", 42, "text");
    auto lines = KyrTestEnv().Capture().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "value 42 and text");
    // Thread id, time and line number differ between runs, so only their shape is matched. The
    // first group captures the thread id, and stoul reads it as decimal even with leading zeros.
    std::regex pattern("E\\[(\\d{4,})\\] \\[ROUTER\\] value 42 and text \\[\\d{4}:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                       "CKyrLogTest\\.cpp\\(\\d+\\)\\]\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0].line, match, pattern)) << lines[0].line;
    EXPECT_EQ(std::stoul(match[1]), KyrGetCurrentThreadId());
}

TEST(CKyrLog, IgnoreListDropsRoutineLevelsOnly)
{
    struct SCase
    {
        const char* setting;
        int source;
        int level;
        bool written;
    };
    // Names are separated by commas and must match exactly, including case and spaces; an empty
    // entry does no harm. A match drops the LINE and INFO levels, but warnings and errors still
    // get through.
    const SCase cases[] = {
        {"SOCKET,,IOCP", KYR_LOGSRC_SOCKET, KYR_LOG_LINE, false},
        {"SOCKET,,IOCP", KYR_LOGSRC_IOCP, KYR_LOG_INFO, false},
        {"SOCKET,,IOCP", KYR_LOGSRC_SOCKET, KYR_LOG_WARNING, true},
        {"SOCKET,,IOCP", KYR_LOGSRC_IOCP, KYR_LOG_ERROR, true},
        {"SOCKET,,IOCP", KYR_LOGSRC_ROUTER, KYR_LOG_LINE, true},
        {"socket", KYR_LOGSRC_SOCKET, KYR_LOG_LINE, true},
        {"SOCKET ,IOCP", KYR_LOGSRC_SOCKET, KYR_LOG_LINE, true}, // no trimming
        {"NET LOG", KYR_LOGSRC_NET_LOG, KYR_LOG_INFO, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + std::to_string(c.source) + " / " + std::to_string(c.level));
        KyrTestEnv().Settings().SetValue("Ignore log event sources", c.setting);
        // Each row gets a new log and capture, so neither the ignored sources nor the lines of an
        // earlier row carry over.
        CKyrSmartPtr<CKyrLog> log(new CKyrLog());
        CKyrSmartPtr<CKyrTestLogCapture> capture(new CKyrTestLogCapture());
        log->AddOutput(capture.Get());
        log->WriteSource(c.level, __FILE__, __LINE__, c.source, "x");
        EXPECT_EQ(capture->Lines().size(), c.written ? 1u : 0u);
    }
}

TEST(CKyrLog, BannerPrecedesFirstDeliveredRecordOnce)
{
    // Static, so the lambda can count without capturing anything.
    static int s_banners = 0;
    CKyrLog::SetBannerWriter([](CKyrLog& log) {
        ++s_banners;
        // This writes to the same log from within its first delivery, and the final count of 1
        // shows that the nested write does not start the banner again.
        log.Write(KYR_LOG_LINE, "KyrLog", 1, "banner line");
    });
    CKyrSmartPtr<CKyrLog> log(new CKyrLog());
    log->Write(KYR_LOG_LINE, __FILE__, __LINE__, "no outputs yet");
    // A record that reaches no output must not use up the banner, and neither must the ignored one
    // below.
    EXPECT_EQ(s_banners, 0);
    CKyrSmartPtr<CKyrTestLogCapture> capture(new CKyrTestLogCapture());
    log->AddOutput(capture.Get());
    log->AddIgnoreEventSource(KYR_LOGSRC_UI);
    log->WriteSource(KYR_LOG_LINE, __FILE__, __LINE__, KYR_LOGSRC_UI, "ignored");
    EXPECT_EQ(s_banners, 0);
    log->Write(KYR_LOG_LINE, __FILE__, __LINE__, "first");
    log->Write(KYR_LOG_LINE, __FILE__, __LINE__, "second");
    // The writer is set on the class and not on this log, so it is removed before other tests
    // create logs.
    CKyrLog::SetBannerWriter(nullptr);
    auto lines = capture->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "banner line");
    EXPECT_EQ(lines[1].text, "first");
    EXPECT_EQ(lines[2].text, "second");
    EXPECT_EQ(s_banners, 1);
}

TEST(CKyrLog, FormattingEdges)
{
    CKyrLog* log = KyrTestEnv().Log();
    auto& capture = KyrTestEnv().Capture();
    EXPECT_FALSE(log->Write(KYR_LOG_LINE, __FILE__, __LINE__, nullptr));
    EXPECT_EQ(capture.Lines().size(), 0u);

    // A short format producing a text longer than the fixed buffer is written whole.
    std::string longText(9000, 'a');
    longText += "END";
    EXPECT_TRUE(log->Write(KYR_LOG_LINE, __FILE__, __LINE__, "%s", longText.c_str()));
    // A long format goes through the heap buffer.
    std::string longFormat(3000, 'b');
    longFormat += "%d";
    EXPECT_TRUE(log->Write(KYR_LOG_LINE, __FILE__, __LINE__, longFormat.c_str(), 5));
    EXPECT_TRUE(CKyrLog::WriteW(log, KYR_LOG_LINE, __FILE__, __LINE__, L"wide %ls %d", L"\u00e9t\u00e9", 3));
    std::wstring longWide(6000, L'w');
    EXPECT_TRUE(CKyrLog::WriteSourceW(log, KYR_LOG_LINE, __FILE__, __LINE__, KYR_LOGSRC_UI, L"%ls", longWide.c_str()));
    EXPECT_FALSE(CKyrLog::WriteW(log, KYR_LOG_LINE, __FILE__, __LINE__, nullptr));

    auto lines = capture.Lines();
    // Six calls were made, but the two with a null format return false and leave no record.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, longText);
    EXPECT_EQ(lines[1].text, std::string(3000, 'b') + "5");
    EXPECT_EQ(lines[2].text, "wide \u00e9t\u00e9 3");
    EXPECT_EQ(lines[3].text, std::string(6000, 'w'));
}

TEST(CKyrLog, PlainLogRefusesNetworkWrites)
{
    CKyrLog* log = KyrTestEnv().Log();
    EXPECT_FALSE(log->WriteNet(KYR_LOG_LINE, __FILE__, __LINE__, KYR_LOGSRC_NODE, nullptr, "x"));
    EXPECT_FALSE(log->WriteNetW(KYR_LOG_LINE, __FILE__, __LINE__, KYR_LOGSRC_NODE, nullptr, L"x"));
    auto lines = KyrTestEnv().Capture().Lines();
    // Both refused calls return false, yet each leaves one record. The first is a warning under
    // the NET_LOG source, not under the NODE source that the caller passed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "This function cannot be called! Use KyrNetLog instead!");
    EXPECT_EQ(lines[0].level, KYR_LOG_WARNING);
    EXPECT_EQ(lines[0].eventSource, KYR_LOGSRC_NET_LOG);
}

TEST(CKyrLog, EventSourceNamesAndIgnoreByName)
{
    CKyrLog* log = KyrTestEnv().Log();
    EXPECT_EQ(log->GetEventSourceName(9), "SOCKET");
    EXPECT_EQ(log->GetEventSourceName(42), "EMBER");
    // Index 42 is the last one with a name. Going past the end quietly gives an empty string,
    // whereas -1 gives an empty string and also the one assert expected below.
    EXPECT_EQ(log->GetEventSourceName(43), "");
    EXPECT_EQ(log->GetEventSourceName(-1), "");
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nEventSource > KYR_RECORDID_UNKNOWN"), 1);
    log->AddIgnoreEventSource(std::string("UNKNOWN SOURCE")); // no effect, no report
    log->AddIgnoreEventSource(std::string("SERVICE MNGR"));
    log->WriteSource(KYR_LOG_LINE, __FILE__, __LINE__, KYR_LOGSRC_SERVICE_MNGR, "dropped");
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("dropped"));
}

TEST(CKyrLog, NothingHappensWithoutEnvironmentOrLog)
{
    // Remembered so that the checkpoint reached without an environment can be shown not to have
    // been counted.
    int checkPoints = KyrTestEnv().m_checkPointCalls.load();
    KyrTestEnv().Uninstall();
    KYR_LOG(KYR_LOG_ERROR, "no environment %d", 1);
    KyrAssert(false);
    {
        KYR_CHECKPOINT();
    }
    KyrSetEnv(&KyrTestEnv());
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);
    EXPECT_EQ(KyrTestEnv().m_checkPointCalls.load(), checkPoints);

    // An environment that is installed but has no log: asserting and logging must both cope with
    // the null pointer.
    struct SNoLogEnv : CKyrTestEnv
    {
        IKyrLog* GetLog() override { return nullptr; }
    };
    CKyrSmartPtr<SNoLogEnv> quiet(new SNoLogEnv());
    KyrSetEnv(quiet);
    KyrAssert(1 == 2);
    KYR_LOG(KYR_LOG_LINE, "dropped");
    // The shared environment is put back before the local one goes out of scope, and later tests
    // rely on it.
    KyrSetEnv(&KyrTestEnv());
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);
}

} // namespace
