#include <gtest/gtest.h>

#include <functional>

#include "Utils/CKyrRateMeter.h"
#include "Utils/CKyrRateMeterWithEstimation.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

void At(double t) { KyrTestEnv().SetTime(t); }

TEST(CKyrRateMeter, WindowRateAndItsFading)
{
    CKyrRateMeter meter(3.0, 120.0);
    At(10);
    meter.AddValue(0);
    At(11);
    meter.AddValue(100);
    EXPECT_EQ(meter.GetRate(), 0.0); // no window completed yet
    At(13.5);
    meter.AddValue(300); // the window ran from 10 to 13.5
    EXPECT_NEAR(meter.GetRate(), 300.0 / 3.5, 1e-9);
    At(15);
    EXPECT_NEAR(meter.GetRate(), 300.0 / 3.5, 1e-9);
    At(21); // 7.5 s since the window started: the rate fades
    EXPECT_NEAR(meter.GetRate(), 300.0 / 3.5 * 3.0 / 7.5, 1e-9);
}

TEST(CKyrRateMeter, GapsAndStandstill)
{
    struct SCase
    {
        const char* name;
        int64_t second;
        double expected;
    };
    // A value after a gap longer than the window gives the gain over that gap.
    const SCase cases[] = {{"grew", 1000, 500.0 / 4.0}, {"same", 500, 0.0}, {"shrank", 100, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrRateMeter meter(3.0, 120.0);
        At(10);
        meter.AddValue(0);
        At(11);
        meter.AddValue(500);
        At(15);
        meter.AddValue(c.second);
        EXPECT_NEAR(meter.GetRate(), c.expected, 1e-9);
    }
}

TEST(CKyrRateMeter, ClockZeroLeavesTheMeterUnstarted)
{
    CKyrRateMeter meter(3.0, 120.0);
    At(0);
    meter.AddValue(0); // time 0 means "not started"
    At(2);
    meter.AddValue(50); // starts here
    At(3.5);
    meter.AddValue(80); // 1.5 s into the window: no rate yet (3.5 s from time 0 would have given one)
    EXPECT_EQ(meter.GetRate(), 0.0);
    At(5);
    meter.AddValue(110);
    EXPECT_NEAR(meter.GetRate(), 60.0 / 3.0, 1e-9);
}

TEST(CKyrRateMeter, IdleDropsTheRateAndRestartsTheWindow)
{
    CKyrRateMeter meter(3.0, 120.0);
    At(10);
    meter.AddValue(0);
    At(14);
    meter.AddValue(400); // gap of 4 s: 100 per second
    At(133.9);
    EXPECT_NEAR(meter.GetRate(), 100.0 * 3.0 / 119.9, 1e-9);
    At(134);
    EXPECT_EQ(meter.GetRate(), 0.0);
    At(137); // the window restarted at 134 with the last total
    meter.AddValue(700);
    EXPECT_NEAR(meter.GetRate(), 100.0, 1e-9);
}

TEST(CKyrRateMeter, ClockRunningBackwardsIsAssertedAndRestarts)
{
    CKyrRateMeter meter(3.0, 120.0);
    At(10);
    meter.AddValue(0);
    At(9);
    EXPECT_EQ(meter.GetRate(), 0.0);
    meter.AddValue(100);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("false"), 2);
    At(12);
    meter.AddValue(400); // the window restarted at 9 with 100
    EXPECT_NEAR(meter.GetRate(), 100.0, 1e-9);
}

// The dialog's estimator, fed a steady 100 units per second from t = 10.
class CEstimatorTest : public testing::Test
{
protected:
    CKyrRateMeterWithEstimation m_estimator{3.0, 30.0, 120.0, 2592000.0};

    void Feed(double from, double to, int64_t total)
    {
        for (double t = from; t <= to + 1e-9; t += 1.0) {
            At(t);
            m_estimator.Update(static_cast<int64_t>((t - 10.0) * 100.0), total);
        }
    }
};

TEST_F(CEstimatorTest, NoRateYetGivesMinusOne)
{
    Feed(10, 12, 100000);
    EXPECT_EQ(m_estimator.GetTimeLeft(), -1.0);
}

TEST_F(CEstimatorTest, ShortMeterAloneThenBothMeters)
{
    Feed(10, 13, 100000); // the short window completes at 13: 300 in 3 s
    EXPECT_NEAR(m_estimator.GetTimeLeft(), (100000.0 - 300.0) / 100.0, 1e-6);
    // Within 0.9 s the previous answer is returned, although the progress moved on.
    At(13.5);
    m_estimator.Update(350, 100000);
    EXPECT_NEAR(m_estimator.GetTimeLeft(), (100000.0 - 300.0) / 100.0, 1e-6);
    Feed(14, 40, 100000); // the long window completes at 40
    At(40);
    EXPECT_NEAR(m_estimator.GetTimeLeft(), (100000.0 - 3000.0) / 100.0, 1e-6);
}

TEST_F(CEstimatorTest, DoneAndCap)
{
    Feed(10, 13, 300); // done reaches the total as the rate becomes known
    EXPECT_EQ(m_estimator.GetTimeLeft(), 0.0);

    CKyrRateMeterWithEstimation large(3.0, 30.0, 120.0, 2592000.0);
    for (double t = 10; t <= 13; t += 1.0) {
        At(t);
        large.Update(static_cast<int64_t>((t - 10.0) * 100.0), 259200300); // 2,592,000 s at 100/s
    }
    EXPECT_EQ(large.GetTimeLeft(), -2.0);
}

TEST_F(CEstimatorTest, FallbackRateFadesWithoutProgress)
{
    Feed(10, 13, 100000);
    EXPECT_NEAR(m_estimator.GetTimeLeft(), 997.0, 1e-6); // fallback rate 100 from the short meter
    At(14);
    m_estimator.Update(300, 100000); // stalls: the short window closes at 16 with no gain
    At(16);
    m_estimator.Update(300, 100000);
    // r1 is 0 now: the fallback rate shrinks by dt / (2 * 3) = 3 / 6 since its last update at 13.
    EXPECT_NEAR(m_estimator.GetTimeLeft(), (100000.0 - 300.0) / 50.0, 1e-6);
    At(22); // 6 s = two short windows later: no rate is left
    EXPECT_EQ(m_estimator.GetTimeLeft(), -2.0);
    At(23);
    EXPECT_EQ(m_estimator.GetTimeLeft(), -1.0);
}

TEST_F(CEstimatorTest, NewTotalStartsAfresh)
{
    Feed(10, 13, 100000);
    ASSERT_GT(m_estimator.GetTimeLeft(), 0.0);
    At(14);
    m_estimator.Update(400, 200000);
    At(15);
    EXPECT_EQ(m_estimator.GetTimeLeft(), -1.0);
}

// In a program that set no environment the meters run on the monotonic clock: windows complete and
// the idle time comes (a clock standing still there left every meter at "no rate yet").
TEST(RateMetersWithoutAnEnvironment, WindowsAndIdleTimesStillPass)
{
    constexpr double kWindow = 0.002;
    const struct
    {
        const char* name;
        std::function<bool()> run;
    } cases[] = {
        {"a window completes",
         [&] {
             CKyrRateMeter meter(kWindow, 60.0);
             meter.AddValue(0);
             CKyrTestNoEnv::Pass(2 * kWindow);
             meter.AddValue(100);
             return meter.GetRate() > 0.0;
         }},
        {"the idle time drops the rate",
         [&] {
             CKyrRateMeter meter(kWindow, 2 * kWindow);
             meter.AddValue(0);
             CKyrTestNoEnv::Pass(2 * kWindow);
             meter.AddValue(100);
             CKyrTestNoEnv::Pass(3 * kWindow);
             return meter.GetRate() == 0.0 && meter.GetWindowStart() > 0.0;
         }},
        {"the estimator gets a time left",
         [&] {
             CKyrRateMeterWithEstimation estimator(kWindow, 2 * kWindow, 60.0, 1e9);
             estimator.Update(0, 1000000);
             CKyrTestNoEnv::Pass(3 * kWindow);
             estimator.Update(500, 1000000);
             return estimator.GetTimeLeft() >= 0.0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool passed = false;
        {
            CKyrTestNoEnv noEnv;
            passed = c.run();
        }
        EXPECT_TRUE(passed);
    }
}

} // namespace
