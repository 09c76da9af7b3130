/*
 * Checks the game history values in the registry: null before anything is written, then the
 * starting numbers, then single overwrites. CKyrUcTestInstall must exist first, because it points
 * the registry at the test's empty folder.
 */
#include <gtest/gtest.h>

#include "KyrUc/Env/KyrUcGameHistory.h"
#include "Utils/CKyrRegKey.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"

namespace {

TEST(KyrUcGameHistoryTest, FirstWriteCreatesTheKeyWithSixValues)
{
    CKyrUcTestInstall install;
    // No key at all: every value reads null (not 0), the reason empty.
    for (const char* name : {"ProblemType", "ObjectGUID", "SysSpecChanged"})
        EXPECT_TRUE(KyrReadGameHistoryValue(name).IsNull()) << name;
    EXPECT_EQ(KyrReadDisconnectReason(), L"");

    KyrWriteGameHistory();
    EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 2);
    for (const char* name : {"ObjectGUID", "GhGameId", "TransportDisconnectId", "LogicDisconnectId"})
        EXPECT_EQ(KyrReadGameHistoryValue(name).Get(), -1) << name;
    EXPECT_EQ(KyrReadDisconnectReason(), L"");
    {
        CKyrRegKey key;
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, KYR_GAME_HISTORY_KEY, KEY_READ));
        // Preset to "x" so that the empty result must come from the stored value.
        // KyrReadDisconnectReason cannot show this, as it returns an empty string for a missing
        // value too.
        std::string reason = "x";
        ASSERT_TRUE(key.GetValue(reason, "DisconnectReason"));
        EXPECT_EQ(reason, "");
    }
    // The key exists now; a value nobody wrote still reads null.
    EXPECT_TRUE(KyrReadGameHistoryValue("SysSpecChanged").IsNull());

    KyrWriteProblemType(1);
    KyrWriteDisconnectReason(L"Verbindung verloren \u2013 Server");
    EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 1);
    EXPECT_EQ(KyrReadDisconnectReason(), L"Verbindung verloren \u2013 Server");
}

} // namespace
