#include <climits>
#include <deque>
#include <gtest/gtest.h>
#include <set>

#include "Utils/CKyrCryptRandom.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// A random source whose bytes the test chooses; with none left it fails like a broken provider.
class CScriptedRandom : public CKyrCryptRandom
{
public:
    bool GenRandom(unsigned char* buffer, int size) override
    {
        if (static_cast<int>(m_bytes.size()) < size)
            return false;
        for (int i = 0; i < size; ++i) {
            buffer[i] = m_bytes.front();
            m_bytes.pop_front();
        }
        return true;
    }
    void Add(std::initializer_list<unsigned char> bytes) { m_bytes.insert(m_bytes.end(), bytes); }
    void AddFloat(uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            m_bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }

private:
    std::deque<unsigned char> m_bytes;
};

// An environment whose random source is the given one.
class CEnvWithRandom : public CKyrTestEnv
{
public:
    explicit CEnvWithRandom(IKyrRandom* random) : m_random(random) {}
    IKyrRandom* GetRandom() override { return m_random; }

private:
    IKyrRandom* m_random;
};

TEST(CKyrCryptRandom, NumbersStayInTheirRanges)
{
    CKyrSmartPtr<CKyrCryptRandom> random(new CKyrCryptRandom());
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(random->RandomInt(5, 5), 5);
        int digit = random->RandomInt(0, 9);
        ASSERT_GE(digit, 0);
        ASSERT_LE(digit, 9);
        seen.insert(digit);
        float f = random->RandomFloat();
        ASSERT_GE(f, 0.0f);
        ASSERT_LE(f, 1.0f);
        float r = random->RandomFloatRange(2.0f, 3.0f);
        ASSERT_GE(r, 2.0f);
        ASSERT_LE(r, 3.0f);
    }
    EXPECT_EQ(seen.size(), 10u);
    // The whole int range does not overflow.
    int any = random->RandomInt(INT_MIN, INT_MAX);
    (void)any;
    unsigned char bytes[64] = {};
    EXPECT_TRUE(random->GenRandom(bytes, sizeof(bytes)));
}

TEST(CKyrCryptRandom, FloatsAndIntsFromChosenBytes)
{
    CKyrSmartPtr<CScriptedRandom> random(new CScriptedRandom());
    struct SCase
    {
        uint64_t bytes;
        float expected;
    };
    const SCase cases[] = {{0, 0.0f}, {~0ull, 1.0f}, {1ull << 63, 0.5f}, {1ull << 62, 0.25f}};
    for (const auto& c : cases) {
        random->AddFloat(c.bytes);
        EXPECT_EQ(random->RandomFloat(), c.expected);
    }
    random->AddFloat(1ull << 63);
    EXPECT_EQ(random->RandomInt(0, 9), 5);
    random->AddFloat(~0ull);
    EXPECT_EQ(random->RandomInt(0, 9), 9);
    // A failed draw reads no unset bytes: the float is 0 and the int the lower bound.
    EXPECT_EQ(random->RandomFloat(), 0.0f);
    EXPECT_EQ(random->RandomInt(3, 9), 3);
}

TEST(CKyrCryptRandom, TokensAreLettersAToY)
{
    CKyrSmartPtr<CScriptedRandom> random(new CScriptedRandom());
    // Bytes 0-127 give 'A' + byte mod 25, bytes 128-255 give 'A' + (byte + 15) mod 25.
    random->Add({0, 24, 25, 127, 128, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 200});
    std::wstring token(22, L'-');
    ASSERT_TRUE(random->GenerateToken(token));
    EXPECT_EQ(token, L"AYACSUBCDEFGHIJKLMNP--");

    std::wstring shortToken(19, L'-');
    random->Add({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(random->GenerateToken(shortToken));
    EXPECT_EQ(shortToken, std::wstring(19, L'-'));

    // A failed draw leaves the token as it was.
    CKyrSmartPtr<CScriptedRandom> empty(new CScriptedRandom());
    std::wstring unchanged(20, L'-');
    EXPECT_FALSE(empty->GenerateToken(unchanged));
    EXPECT_EQ(unchanged, std::wstring(20, L'-'));

    CKyrSmartPtr<CKyrCryptRandom> real(new CKyrCryptRandom());
    std::wstring drawn(20, L' ');
    ASSERT_TRUE(real->GenerateToken(drawn));
    for (wchar_t c : drawn) {
        EXPECT_GE(c, L'A');
        EXPECT_LE(c, L'Y');
    }
}

TEST(CKyrCryptRandom, NormalNumbersStayInRange)
{
    CKyrSmartPtr<CKyrCryptRandom> random(new CKyrCryptRandom());
    double sum = 0;
    for (int i = 0; i < 2000; ++i) {
        float x = random->RandomNormal(10.0f, 8.0f, 11.0f);
        ASSERT_GE(x, 8.0f);
        ASSERT_LE(x, 11.0f);
        sum += x;
    }
    // Cut at -2 and +1 standard deviations, the mean lies below 10.
    EXPECT_LT(sum / 2000, 10.0);
    EXPECT_GT(sum / 2000, 9.0);
    EXPECT_EQ(KyrTestEnv().Capture().Count("RandomNormal"), 0);
}

// A range that cannot be hit, or a source that cannot draw, ends with the clamped mean.
TEST(CKyrCryptRandom, NormalDrawsAreBounded)
{
    CKyrSmartPtr<CKyrCryptRandom> random(new CKyrCryptRandom());
    EXPECT_EQ(random->RandomNormal(5.0f, 7.0f, 6.0f), 6.0f);
    EXPECT_EQ(random->RandomNormal(0.0f, 1000.0f, 1001.0f), 1000.0f);
    EXPECT_EQ(KyrTestEnv().Capture().Count("RandomNormal() gave up after 10000 draws"), 2);

    CKyrSmartPtr<CScriptedRandom> failing(new CScriptedRandom());
    CKyrSmartPtr<CEnvWithRandom> env(new CEnvWithRandom(failing));
    env->Install();
    EXPECT_EQ(random->RandomNormal(0.5f, 0.0f, 1.0f), 0.5f);
    EXPECT_EQ(random->RandomNormal(3.0f, -1.0f, 1.0f), 1.0f);
    EXPECT_TRUE(env->Capture().Contains("RandomNormal() gave up after 10000 draws, mean: 0.500000"));
    KyrSetEnv(&KyrTestEnv());
}

} // namespace
