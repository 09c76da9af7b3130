#include <gtest/gtest.h>
#include <string>

#include "Platform/KyrPlatformLog.h"
#include "tests/Support/CKyrTestEnv.h"

// The platform layer writes through its own hook; the environment above it installs the sink and the
// clock, so a line from below lands in the environment's log with its level and source.
TEST(KyrPlatformLog, LinesAndClockComeThroughTheEnvironmentAbove)
{
    const std::string longText(3000, 'x');
    KYR_PLATFORM_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UI, "window %d refused: %s", 7, longText.c_str());
    KYR_PLATFORM_LOG(KYR_LOG_ERROR, "browser gone");

    bool sawWindow = false;
    bool sawBrowser = false;
    for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines()) {
        if (line.text == "window 7 refused: " + longText) {
            sawWindow = true;
            EXPECT_EQ(line.level, KYR_LOG_WARNING);
            EXPECT_EQ(line.eventSource, KYR_LOGSRC_UI);
        }
        if (line.text == "browser gone") {
            sawBrowser = true;
            EXPECT_EQ(line.level, KYR_LOG_ERROR);
        }
    }
    EXPECT_TRUE(sawWindow);
    EXPECT_TRUE(sawBrowser);

    KyrTestEnv().SetTime(1234.5);
    EXPECT_DOUBLE_EQ(KyrPlatformNow(), 1234.5);
}
