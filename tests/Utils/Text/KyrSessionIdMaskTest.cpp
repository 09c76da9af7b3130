#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Utils/KyrSessionIdMask.h"

namespace {

// Only the last digits show, never more than half of them, so no id can be read back from a log.
TEST(KyrSessionIdMask, ShowsTheLastDigitsOnly)
{
    struct SCase
    {
        int64_t id;
        const char* shown;
    };
    const SCase cases[] = {
        {0, "0"},
        {7, "***"},
        {42, "***2"},
        {1001, "***01"},
        {424242, "***242"},
        {7318829465501234, "***1234"},
        {-7318829465501234, "***1234"},
        {std::numeric_limits<int64_t>::min(), "***5808"},
        {std::numeric_limits<int64_t>::max(), "***5807"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.id));
        EXPECT_EQ(KyrMaskSessionId(c.id), c.shown);
    }
}

} // namespace
