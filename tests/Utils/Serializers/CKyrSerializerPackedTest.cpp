#include <gtest/gtest.h>

#include "tests/Support/CKyrTestEnv.h"
#include "tests/Utils/Serializers/KyrSerializerTestUtil.h"

namespace {

// The four packing modes as a serializer kind (limits do not matter for single integers).
SSerializerKind Mode(bool full32, bool full64) { return {"mode", true, 1024, 100, full32, full64}; }

struct SPacked
{
    bool full;
    bool is64;
    uint64_t value;
    const char* bytes;
};

std::vector<uint8_t> WritePacked(const SPacked& c, bool* ok = nullptr)
{
    return WriteWith(Mode(c.full, c.full), [&](CKyrSerializer& s) {
        if (c.is64) {
            int64_t value = static_cast<int64_t>(c.value);
            return s.Serialize(value);
        }
        int value = static_cast<int>(static_cast<uint32_t>(c.value));
        return s.Serialize(value);
    }, ok);
}

bool ReadPacked(const SPacked& c, const std::vector<uint8_t>& bytes, uint64_t& value, int* consumed)
{
    return ReadWith(Mode(c.full, c.full), bytes, [&](CKyrSerializer& s) {
        if (c.is64) {
            int64_t read = 0;
            bool ok = s.Serialize(read);
            value = static_cast<uint64_t>(read);
            return ok;
        }
        int read = 0;
        bool ok = s.Serialize(read);
        value = static_cast<uint32_t>(read);
        return ok;
    }, consumed);
}

TEST(CKyrSerializerPacked, WorkedExamples)
{
    const SPacked cases[] = {
        {false, false, 0, "00"},
        {false, false, 63, "FC"},
        {false, false, 64, "01 01"},
        {false, false, 300, "B1 04"},
        {false, false, 16383, "FD FF"},
        {false, false, 16384, "02 00 01"},
        {false, false, 0x3FFFFF, "FE FF FF"},
        {false, false, 0x400000, "03 00 00 01"},
        {false, false, 0x3FFFFFFF, "FF FF FF FF"},
        {true, false, 31, "F8"},
        {true, false, 32, "01 01"},
        {true, false, 0xFFFFFFFF, "FC FF FF FF 07"},
        {false, true, 1000, "41 1F"},
        {false, true, (1ull << 61) - 1, "FF FF FF FF FF FF FF FF"},
        {true, true, 15, "F0"},
        {true, true, 16, "01 01"},
        {true, true, ~0ull, "F8 FF FF FF FF FF FF FF 0F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << " full " << c.full << " is64 " << c.is64);
        bool ok = false;
        std::vector<uint8_t> bytes = WritePacked(c, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Hex(bytes), c.bytes);
        uint64_t read = 0;
        int consumed = 0;
        EXPECT_TRUE(ReadPacked(c, bytes, read, &consumed));
        EXPECT_EQ(read, c.value);
        EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
    }
}

// Every value at a byte-count boundary round-trips in the fewest bytes: value bits = 8n - header bits.
TEST(CKyrSerializerPacked, BoundariesRoundTripInFewestBytes)
{
    struct SMode
    {
        bool full;
        bool is64;
        int headerBits;
        int valueBits;
    };
    const SMode modes[] = {{false, false, 2, 30}, {true, false, 3, 32}, {false, true, 3, 61}, {true, true, 4, 64}};
    for (const auto& mode : modes) {
        for (int bits = 0; bits <= mode.valueBits; ++bits) {
            uint64_t top = bits == 64 ? ~0ull : (1ull << bits) - 1;
            for (uint64_t value : {top, top - (top > 0 ? 1 : 0), top + 1}) {
                if (bits < 64 && value > ((mode.valueBits == 64) ? ~0ull : (1ull << mode.valueBits) - 1))
                    continue;
                SCOPED_TRACE(testing::Message() << "mode h=" << mode.headerBits << " is64 " << mode.is64 << " value "
                                                << value);
                SPacked c{mode.full, mode.is64, value, ""};
                std::vector<uint8_t> bytes = WritePacked(c);
                size_t expected = 1;
                while (expected * 8 - static_cast<size_t>(mode.headerBits) < 64 &&
                       (value >> (expected * 8 - static_cast<size_t>(mode.headerBits))) != 0)
                    ++expected;
                EXPECT_EQ(bytes.size(), expected);
                uint64_t read = 0;
                EXPECT_TRUE(ReadPacked(c, bytes, read, nullptr));
                EXPECT_EQ(read, value);
            }
        }
    }
}

TEST(CKyrSerializerPacked, FullRangeIntsReadBackUnchanged)
{
    for (int value : {0, -1, -2, 1, INT32_MIN, INT32_MAX, -1000000}) {
        SCOPED_TRACE(value);
        std::vector<uint8_t> bytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return s.Serialize(value); });
        int read = 12345;
        EXPECT_TRUE(ReadWith(kRpc, bytes, [&](CKyrSerializer& s) { return s.Serialize(read); }));
        EXPECT_EQ(read, value);
    }
}

TEST(CKyrSerializerPacked, OutOfRangeValuesAreNotWritten)
{
    struct SCase
    {
        SPacked packed;
        const char* assertText;
    };
    const SCase cases[] = {
        {{false, false, 0xFFFFFFFF, ""}, "unsignedValue <= MAX_LIMITED_UINT"},
        {{false, false, 0x40000000, ""}, "unsignedValue <= MAX_LIMITED_UINT"},
        {{false, true, 1ull << 61, ""}, "unsignedValue <= MAX_LIMITED_UINT64"},
        {{false, true, ~0ull, ""}, "unsignedValue <= MAX_LIMITED_UINT64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assertText);
        int before = KyrTestEnv().ExpectKyrAssert(c.assertText);
        bool ok = true;
        std::vector<uint8_t> bytes = WritePacked(c.packed, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(KyrTestEnv().ExpectKyrAssert(c.assertText), before + 1);
    }
}

TEST(CKyrSerializerPacked, InvalidHeadersAreRefused)
{
    struct SCase
    {
        bool full;
        bool is64;
        uint8_t first;
        const char* line;
    };
    const SCase cases[] = {
        {true, false, 0x07, "Invalid packed int header, size: 8"},
        {true, false, 0x05, "Invalid packed int header, size: 6"},
        {true, true, 0x0F, "Invalid packed int64 header, size: 16"},
        {true, true, 0x09, "Invalid packed int64 header, size: 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        KyrTestEnv().Capture().Clear();
        std::vector<uint8_t> bytes{c.first, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        uint64_t read = 0;
        int consumed = 0;
        EXPECT_FALSE(ReadPacked({c.full, c.is64, 0, ""}, bytes, read, &consumed));
        EXPECT_EQ(consumed, 1);
        auto lines = KyrTestEnv().Capture().Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, KYR_LOG_WARNING);
        EXPECT_EQ(lines[0].eventSource, KYR_LOGSRC_STORAGE);
    }
    // Without the warn flag the same refusal is a plain line.
    KyrTestEnv().Capture().Clear();
    std::vector<uint8_t> bytes{0x07};
    CKyrSerMemReaderStatic reader(bytes.data(), 1);
    CKyrSmartPtr<CKyrSerializer> quiet = MakeSerializer(kRpc, &reader, nullptr, false);
    int value = 0;
    EXPECT_FALSE(quiet->Serialize(value));
    ASSERT_EQ(KyrTestEnv().Capture().Lines().size(), 1u);
    EXPECT_EQ(KyrTestEnv().Capture().Lines()[0].level, KYR_LOG_LINE);
}

TEST(CKyrSerializerPacked, LongerFormsAndShortStreams)
{
    uint64_t read = 99;
    // The reader does not insist on the shortest form.
    EXPECT_TRUE(ReadPacked({false, false, 0, ""}, {0x01, 0x00}, read, nullptr));
    EXPECT_EQ(read, 0u);
    // A header announcing more bytes than the stream holds fails in the stream.
    KyrTestEnv().ExpectKyrAssert("m_curOffset + _size <= m_bufferSize");
    EXPECT_FALSE(ReadPacked({false, false, 0, ""}, {0x03, 0x00}, read, nullptr));
    EXPECT_FALSE(ReadPacked({false, false, 0, ""}, {}, read, nullptr));
}

TEST(CKyrSerializerPacked, PackingCountersAddPlainAndPackedSizes)
{
    auto before = CKyrSerializerPacked::GetPackingStats();
    std::vector<uint8_t> bytes = WriteWith(kRpc, [](CKyrSerializer& s) {
        int small = 5;
        int64_t large = int64_t(1) << 40;
        return s.Serialize(small) && s.Serialize(large);
    });
    ASSERT_EQ(bytes.size(), 1u + 6u);
    ReadWith(kRpc, bytes, [](CKyrSerializer& s) {
        int small;
        int64_t large;
        return s.Serialize(small) && s.Serialize(large);
    });
    auto after = CKyrSerializerPacked::GetPackingStats();
    EXPECT_EQ(after.writeOriginal - before.writeOriginal, 4 + 8);
    EXPECT_EQ(after.writePacked - before.writePacked, 1 + 6);
    EXPECT_EQ(after.readOriginal - before.readOriginal, 4 + 8);
    EXPECT_EQ(after.readPacked - before.readPacked, 1 + 6);
}

} // namespace
