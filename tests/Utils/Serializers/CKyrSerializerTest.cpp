/*
 * Pins down the byte forms, round trips, limits and refusals of the plain and packed serializers.
 * Callbacks go to WriteWith or ReadWith, which run them on a serializer of the given kind over
 * bytes in memory; the same Serialize calls serve both directions. Results are compared as hex
 * text, as values or as the number of bytes consumed. Refusals show in two records shared through
 * the test environment: the count that ExpectKyrAssert returns for refused writes, and the
 * captured log for refused reads. Tests that look for a log line clear the capture first, so an
 * earlier case cannot satisfy them.
 */
#include <functional>
#include <gtest/gtest.h>
#include <list>

#include "Utils/CKyrTypeCont.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Utils/Serializers/KyrSerializerTestUtil.h"

namespace {

// A small record for the container tests. The log lines name it "class CKyrTest::CItem", and its
// single registered int fixes the wire size that ItemLimitsOfEverySerializer counts on: one byte
// for a zero in the packed kinds, four bytes in the plain one. Registering a second member would
// need new sizes there.
class CItem : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(CItem, CKyrMetaInfoBaseClass, "CKyrTest::CItem")
public:
    int m_id = 0;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CItem sample;
        KYR_META_MEMBER(metaInfo, sample, "int", m_id);
    }
};

// Fixes the exact bytes, so a change of the wire format fails here even if writing and reading
// still agree with each other. In the packed kRpc cases a small count or int shows as its value
// times 8: 3 gives 24, hex 18, and 5 gives 40, hex 28. In the kPlain cases counts and ints take
// four raw bytes, low byte first.
TEST(CKyrSerializer, WireForms)
{
    struct SCase
    {
        const char* name;
        SSerializerKind kind;
        std::function<bool(CKyrSerializer&)> write;
        const char* bytes;
    };
    const SCase cases[] = {
        {"wide string: UTF-16 count, then UTF-16LE", kRpc,
         [](CKyrSerializer& s) {
             // Three UTF-16 units, 0061, 00E9 and 20AC, each written low byte first, so the euro
             // sign ends the line as AC 20.
             std::wstring text = L"a\u00e9\u20ac";
             return s.Serialize(text);
         },
         "18 61 00 E9 00 AC 20"},
        {"wide string beyond the BMP counts two units", kRpc,
         [](CKyrSerializer& s) {
             // U+1F600 becomes the pair D83D DE00, so the count is 2, hex 10, even where one
             // wchar_t holds the whole character.
             std::wstring text = L"\U0001F600";
             return s.Serialize(text);
         },
         "10 3D D8 00 DE"},
        {"empty wide string is the count alone", kRpc,
         [](CKyrSerializer& s) {
             std::wstring text;
             return s.Serialize(text);
         },
         "00"},
        {"narrow string, raw count", kPlain,
         [](CKyrSerializer& s) {
             // No terminator follows the text: the count 2 is all a reader has to find the end.
             std::string text = "hi";
             return s.Serialize(text);
         },
         "02 00 00 00 68 69"},
        {"null nullable int is the flag alone", kRpc,
         [](CKyrSerializer& s) {
             CKyrVariant<int> value;
             return s.Serialize(value);
         },
         "01"},
        {"nullable int: flag 0, then the value", kRpc,
         [](CKyrSerializer& s) {
             CKyrVariant<int> value(5);
             return s.Serialize(value);
         },
         "00 28"},
        {"nullable guid travels as a nullable int", kPlain,
         [](CKyrSerializer& s) {
             // The flag means null, not present, so 00 announces a value; the guid 7 then follows
             // as four raw bytes.
             CKyrVariant<TKyrGuid> value(TKyrGuid(7));
             return s.Serialize(value);
         },
         "00 07 00 00 00"},
        {"date-time: 9 bytes", kRpc,
         [](CKyrSerializer& s) {
             // 2013 is hex 07DD and goes out as DD 07, the fraction 999 is 03E7 and goes out as E7
             // 03. The five fields between take one byte each, which makes 2 + 5 + 2 = 9.
             SKyrDateTime value{2013, 11, 21, 9, 5, 3, 999};
             return s.Serialize(value);
         },
         "DD 07 0B 15 09 05 03 E7 03"},
        {"byte vector: count, then the bytes", kRpc,
         [](CKyrSerializer& s) {
             // FF has to come out as one unchanged byte: only the count is packed, not the bytes
             // themselves.
             std::vector<char> bytes{'\x0A', '\xFF'};
             return s.Serialize(bytes);
         },
         "10 0A FF"},
        {"plain int and double are raw little-endian", kPlain,
         [](CKyrSerializer& s) {
             int value = -2;
             // 1.0 is 3FF0000000000000 as an IEEE 754 double, so its two non-zero bytes come last,
             // as F0 3F.
             double d = 1.0;
             bool flag = true;
             return s.Serialize(value) && s.Serialize(d) && s.Serialize(flag);
         },
         "FE FF FF FF 00 00 00 00 00 00 F0 3F 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        EXPECT_EQ(Hex(WriteWith(c.kind, c.write, &ok)), c.bytes);
        EXPECT_TRUE(ok);
    }
}

// Values chosen to expose lossy conversions: negatives, both ends of the int64 range, an embedded
// zero byte, nulls. In the wide string the x keeps the two lone surrogates from forming a valid
// pair. A new field has to be added to Serialize and to the comparisons in EveryValueRoundTrips,
// or it goes unchecked.
struct SAllValues
{
    TKyrGuid guid{42};
    CKyrVariant<TKyrGuid> nullableGuid{TKyrGuid(-3)};
    CKyrVariant<SKyrDateTime> nullableTime{SKyrDateTime{1999, 12, 31, 23, 59, 59, 999}};
    // The zero in the middle would cut this short if the length came from a terminator instead of
    // the count.
    CKyrVariant<std::vector<char>> nullableBytes{std::vector<char>{'a', '\0', 'b'}};
    CKyrVariant<std::wstring> nullableWide;
    CKyrVariant<std::string> nullableNarrow{std::string("narrow")};
    CKyrVariant<double> nullableDouble{2.5};
    CKyrVariant<float> nullableFloat{-1.25f};
    CKyrVariant<bool> nullableBool{true};
    // Minus 2 to the power of 50 does not fit in 32 bits, so a path that narrows to int would
    // change it.
    CKyrVariant<int64_t> nullableInt64{-(int64_t(1) << 50)};
    CKyrVariant<int> nullableInt;
    SKyrDateTime time{2000, 1, 1, 0, 0, 0, 0};
    // A pair beyond the BMP, and unpaired surrogates that must come back unchanged.
    std::wstring wide = L"w\u00fcrde \U0001F600" + std::wstring(1, wchar_t(0xD800)) + L"x" + std::wstring(1, wchar_t(0xDC00));
    std::string narrow = "text";
    double d = -0.5;
    float f = 3.5f;
    bool b = true;
    int64_t i64 = INT64_MIN;
    int i = -7;
    char c = 'x';
    unsigned int u = 0xFFFFFFFFu;
    std::vector<int> ints{1, -2, 3};
    std::vector<float> floats{0.5f};
    std::vector<int64_t> int64s{INT64_MAX};

    // Serves both directions: the serializer decides whether the fields are sent or filled in. The
    // order of the calls is the order on the wire, and no names or tags separate the values, so
    // both sides have to go through the same sequence. The && chain stops at the first failure and
    // leaves the later fields as they were.
    bool Serialize(CKyrSerializer& s)
    {
        return s.Serialize(guid) && s.Serialize(nullableGuid) && s.Serialize(nullableTime) && s.Serialize(nullableBytes) &&
               s.Serialize(nullableWide) && s.Serialize(nullableNarrow) && s.Serialize(nullableDouble) &&
               s.Serialize(nullableFloat) && s.Serialize(nullableBool) && s.Serialize(nullableInt64) &&
               s.Serialize(nullableInt) && s.Serialize(time) && s.Serialize(wide) && s.Serialize(narrow) && s.Serialize(d) &&
               s.Serialize(f) && s.Serialize(b) && s.Serialize(i64) && s.Serialize(i) && s.Serialize(c) && s.Serialize(u) &&
               s.SerializeVector(ints) && s.SerializeVector(floats) && s.SerializeVector(int64s);
    }
};

// Compares the stored values only if neither side is null. A null variant can still store an old
// value, as nullableInt does in EveryValueRoundTrips, so comparing what lies beneath two nulls
// could report a difference that does not matter.
template <class T> void ExpectSameVariant(const CKyrVariant<T>& a, const CKyrVariant<T>& b)
{
    EXPECT_EQ(a.IsNull(), b.IsNull());
    if (!a.IsNull() && !b.IsNull()) {
        EXPECT_TRUE(a.GetStored() == b.GetStored());
    }
}

TEST(CKyrSerializer, EveryValueRoundTrips)
{
    // (The router's limited 32-bit form cannot carry the negative and large values.)
    for (const SSerializerKind& kind : {kRpc, kPlain}) {
        SCOPED_TRACE(kind.name);
        SAllValues written;
        bool ok = false;
        std::vector<uint8_t> bytes = WriteWith(kind, [&](CKyrSerializer& s) { return written.Serialize(s); }, &ok);
        ASSERT_TRUE(ok);
        SAllValues read;
        // Both objects start from the same initial values, so these fields are moved away from
        // them first; otherwise a field the reader skipped would still compare equal.
        read.guid.Clear();
        read.nullableGuid.SetNull();
        read.nullableTime.SetNull();
        read.nullableInt.Set(77); // a NULL on the wire makes it NULL again
        read.wide.clear();
        read.ints.clear();
        int consumed = 0;
        ASSERT_TRUE(ReadWith(kind, bytes, [&](CKyrSerializer& s) { return read.Serialize(s); }, &consumed));
        // A reader that took fewer bytes than the writer produced could still return true, so the
        // offset is checked as well.
        EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
        EXPECT_EQ(read.guid, written.guid);
        ExpectSameVariant(read.nullableGuid, written.nullableGuid);
        ExpectSameVariant(read.nullableTime, written.nullableTime);
        ExpectSameVariant(read.nullableBytes, written.nullableBytes);
        ExpectSameVariant(read.nullableWide, written.nullableWide);
        ExpectSameVariant(read.nullableNarrow, written.nullableNarrow);
        ExpectSameVariant(read.nullableDouble, written.nullableDouble);
        ExpectSameVariant(read.nullableFloat, written.nullableFloat);
        ExpectSameVariant(read.nullableBool, written.nullableBool);
        ExpectSameVariant(read.nullableInt64, written.nullableInt64);
        EXPECT_TRUE(read.nullableInt.IsNull());
        // Reading a null changes the flag only: the 77 set before the read is still stored beneath
        // it.
        EXPECT_EQ(read.nullableInt.GetStored(), 77);
        EXPECT_EQ(read.time, written.time);
        EXPECT_EQ(read.wide, written.wide);
        EXPECT_EQ(read.narrow, written.narrow);
        EXPECT_EQ(read.d, written.d);
        EXPECT_EQ(read.f, written.f);
        EXPECT_EQ(read.b, written.b);
        EXPECT_EQ(read.i64, written.i64);
        EXPECT_EQ(read.i, written.i);
        EXPECT_EQ(read.c, written.c);
        EXPECT_EQ(read.u, written.u);
        EXPECT_EQ(read.ints, written.ints);
        EXPECT_EQ(read.floats, written.floats);
        EXPECT_EQ(read.int64s, written.int64s);
    }
}

TEST(CKyrSerializer, DateTimeRangeIsCheckedBothWays)
{
    const SKyrDateTime valid{1999, 12, 31, 23, 59, 59, 999};
    // Each entry breaks one field just past a bound and keeps the others valid: fraction 1000,
    // year -1, month 0 and 13, day 0 and 32, hour 24, minute 60, second 60. A missing bound check
    // therefore shows up as one failing entry.
    const SKyrDateTime invalid[] = {
        {2000, 1, 1, 0, 0, 0, 1000}, {-1, 1, 1, 0, 0, 0, 0},  {2000, 0, 1, 0, 0, 0, 0},  {2000, 13, 1, 0, 0, 0, 0},
        {2000, 1, 0, 0, 0, 0, 0},    {2000, 1, 32, 0, 0, 0, 0}, {2000, 1, 1, 24, 0, 0, 0}, {2000, 1, 1, 0, 60, 0, 0},
        {2000, 1, 1, 0, 0, 60, 0},
    };
    SKyrDateTime copy = valid;
    // These nine bytes are the pattern for the reading half below, which overwrites them field by
    // field; the size check protects the fixed indices 0 to 8.
    std::vector<uint8_t> validBytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return s.Serialize(copy); });
    ASSERT_EQ(validBytes.size(), 9u);
    SKyrDateTime read;
    EXPECT_TRUE(ReadWith(kRpc, validBytes, [&](CKyrSerializer& s) { return s.Serialize(read); }));
    EXPECT_EQ(read, valid);

    for (const SKyrDateTime& value : invalid) {
        SCOPED_TRACE(testing::Message() << value.year << "-" << value.month << "-" << value.day << " " << value.hour << ":"
                                        << value.minute << ":" << value.second << "." << value.fraction);
        // Writing: the writer's own error, nothing written.
        int before = KyrTestEnv().ExpectKyrAssert("_value.year >= 0 && _value.month >= 1");
        SKyrDateTime toWrite = value;
        bool ok = true;
        // An empty result means the range check ran before the first byte went out; a check made
        // field by field would leave part of a date-time behind.
        EXPECT_TRUE(WriteWith(kRpc, [&](CKyrSerializer& s) { return s.Serialize(toWrite); }, &ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("_value.year >= 0 && _value.month >= 1"), before + 1);

        // Reading: the same fields on the wire are bad input, the caller's value stays.
        std::vector<uint8_t> bytes = validBytes;
        // The wire holds the year in 16 bits. For -1 the cast gives 65535, so both bytes become
        // FF, and the log line below expects the reader to turn them back into -1.
        uint16_t year = static_cast<uint16_t>(value.year);
        bytes[0] = static_cast<uint8_t>(year);
        bytes[1] = static_cast<uint8_t>(year >> 8);
        bytes[2] = static_cast<uint8_t>(value.month);
        bytes[3] = static_cast<uint8_t>(value.day);
        bytes[4] = static_cast<uint8_t>(value.hour);
        bytes[5] = static_cast<uint8_t>(value.minute);
        bytes[6] = static_cast<uint8_t>(value.second);
        // Low byte first, as for the year: 1000 is hex 03E8, so E8 goes here and 03 into the next
        // byte.
        bytes[7] = static_cast<uint8_t>(value.fraction);
        bytes[8] = static_cast<uint8_t>(value.fraction >> 8);
        KyrTestEnv().Capture().Clear();
        // Seven different values, so a field overwritten by the failed read stands out in the
        // comparison.
        SKyrDateTime untouched{1, 2, 3, 4, 5, 6, 7};
        EXPECT_FALSE(ReadWith(kRpc, bytes, [&](CKyrSerializer& s) { return s.Serialize(untouched); }));
        EXPECT_EQ(untouched, (SKyrDateTime{1, 2, 3, 4, 5, 6, 7}));
        // The numbers are plain decimals without padding, so the first entry gives "2000-1-1
        // 0:0:0.1000".
        std::string line = "Invalid datetime: " + std::to_string(value.year) + "-" + std::to_string(value.month) + "-" +
                           std::to_string(value.day) + " " + std::to_string(value.hour) + ":" +
                           std::to_string(value.minute) + ":" + std::to_string(value.second) + "." +
                           std::to_string(value.fraction);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(line)) << line;
    }
}

// A count written as the given int, followed by the given number of zero bytes.
std::vector<uint8_t> CountThenZeros(const SSerializerKind& kind, int count, size_t zeros)
{
    // The count goes through the serializer itself, so its length depends on the kind: four bytes
    // in the plain one, more or fewer with the value in the packed ones. A caller gets that length
    // as the total size minus the zeros.
    std::vector<uint8_t> bytes = WriteWith(kind, [&](CKyrSerializer& s) { return s.Serialize(count); });
    bytes.resize(bytes.size() + zeros, 0);
    return bytes;
}

// Runs five container forms through five serializer kinds and tests both sides of each limit. The
// limit is inclusive: for the plain kind 1024 ints are read and 1025 are refused.
TEST(CKyrSerializer, ItemLimitsOfEverySerializer)
{
    enum EContainer { String, WideString, IntVector, RecordList, RecordVector };
    struct SCase
    {
        const char* name;
        EContainer container;
        // Chooses the limit that applies: maxDerived for containers of records, maxFundamental for
        // those of plain values.
        bool derived;
        // Wire size of a zero item in the packed kinds. The elements of an int vector take four
        // raw bytes even there, while the int inside a record is packed into one.
        size_t bytesPerItem;
        // The container word in the log line. Both string forms are logged as "string", and only
        // the type tells them apart.
        const char* kind;
        const char* type;
    };
    const SCase containers[] = {
        {"string", String, false, 1, "string", "char"},
        {"wide string", WideString, false, 2, "string", "wchar_t"},
        {"vector of ints", IntVector, false, 4, "vector", "int"},
        {"list of records", RecordList, true, 1, "list", "class CKyrTest::CItem"},
        {"vector of records", RecordVector, true, 1, "vector", "class CKyrTest::CItem"},
    };
    // Reads into fresh containers, so the size reported comes from this one call and not from an
    // earlier one.
    auto read = [](CKyrSerializer& s, EContainer container, size_t& items) {
        std::string text;
        std::wstring wide;
        std::vector<int> ints;
        std::list<CKyrSmartPtr<CItem>> list;
        std::vector<CItem> records;
        bool ok = false;
        switch (container) {
        // The comma operator runs the read first and takes the size afterwards, whether or not the
        // read succeeded.
        case String: ok = s.Serialize(text), items = text.size(); break;
        case WideString: ok = s.Serialize(wide), items = wide.size(); break;
        case IntVector: ok = s.SerializeVector(ints), items = ints.size(); break;
        case RecordList: ok = s.SerializeList(list), items = list.size(); break;
        case RecordVector: ok = s.SerializeVector(records), items = records.size(); break;
        }
        return ok;
    };
    for (const SSerializerKind& kind : {kRpc, kRouter, kUpdItem, kBuildInfo, kPlain}) {
        for (const auto& c : containers) {
            SCOPED_TRACE(testing::Message() << kind.name << ", " << c.name);
            const int limit = c.derived ? kind.maxDerived : kind.maxFundamental;
            // A record's one int takes 4 bytes in the plain serializer.
            const size_t bytesPerItem = c.derived && !kind.packed ? 4 : c.bytesPerItem;
            // The limit itself is accepted (zeros are valid items of every container here); the
            // largest data sets are left out to keep the test's memory small.
            const size_t dataSize = static_cast<size_t>(limit + 1) * bytesPerItem;
            // 32 MiB is 33554432 bytes. With the upd-item limit a string needs 31457281 bytes and
            // fits, but a wide string needs 62914562 and a vector of ints 125829124, so those two
            // skip the accepted half.
            const bool withData = dataSize <= (size_t(32) << 20);
            size_t items = 0;
            int consumed = 0;
            std::vector<uint8_t> bytes;
            if (withData) {
                // Taking one item off the size leaves data for exactly limit items.
                bytes = CountThenZeros(kind, limit, dataSize - bytesPerItem);
                EXPECT_TRUE(ReadWith(kind, bytes, [&](CKyrSerializer& s) { return read(s, c.container, items); }, &consumed));
                EXPECT_EQ(items, static_cast<size_t>(limit));
                EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
            }

            // One more is refused after the count, before any item is read.
            KyrTestEnv().Capture().Clear();
            // Even without data the limit message is expected, so the limit has to be checked
            // before the amount of data left.
            bytes = CountThenZeros(kind, limit + 1, withData ? dataSize : 0);
            size_t countSize = bytes.size() - (withData ? dataSize : 0);
            EXPECT_FALSE(ReadWith(kind, bytes, [&](CKyrSerializer& s) { return read(s, c.container, items); }, &consumed));
            EXPECT_EQ(consumed, static_cast<int>(countSize));
            std::string line = std::string("Number of items in ") + c.kind + " exceeded the limit, items: " +
                               std::to_string(limit + 1) + ", limit: " + std::to_string(limit) + ", type: " + c.type;
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(line)) << line;

            // A negative count (where the count's form can carry one) is refused the same way.
            if (kind.full32 || !kind.packed) {
                // Of the five kinds only the router skips this part: it is packed and lacks the
                // full 32-bit form.
                KyrTestEnv().Capture().Clear();
                // A check for counts above the limit alone would let -1 through. The 64 bytes
                // behind it keep the input from simply ending after the count.
                bytes = CountThenZeros(kind, -1, 64);
                EXPECT_FALSE(ReadWith(kind, bytes, [&](CKyrSerializer& s) { return read(s, c.container, items); }));
                EXPECT_TRUE(KyrTestEnv().Capture().Contains(std::string("Number of items in ") + c.kind +
                                                            " exceeded the limit, items: -1"));
            }
        }
    }
}

TEST(CKyrSerializer, WritingOverTheLimitWritesNothing)
{
    // Limits of 3 plain values and 2 records, so each case is over by one: 4 chars, 4 UTF-16
    // units, 4 ints, 3 records. Three records would still pass the limit for plain values, so the
    // list case also shows which limit a list is held to.
    SSerializerKind small{"small", true, 3, 2, true, true};
    struct SCase
    {
        const char* name;
        std::function<bool(CKyrSerializer&)> write;
        const char* assertText;
    };
    const SCase cases[] = {
        {"string", [](CKyrSerializer& s) { std::string t = "abcd"; return s.Serialize(t); },
         "numElements <= m_maxItemsFundamental"},
        {"wide string counted in UTF-16 units", [](CKyrSerializer& s) { std::wstring t = L"ab\U0001F600"; return s.Serialize(t); },
         "numElements <= m_maxItemsFundamental"},
        {"vector", [](CKyrSerializer& s) { std::vector<int> v(4); return s.SerializeVector(v); },
         "numElements <= m_maxItemsFundamental"},
        {"list", [](CKyrSerializer& s) { std::list<CItem> l(3); return s.SerializeList(l); },
         "numElements <= m_maxItemsDerived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = KyrTestEnv().ExpectKyrAssert(c.assertText);
        bool ok = true;
        // Not even the count may be written, since a reader would take it as the start of a
        // container whose items never come.
        EXPECT_TRUE(WriteWith(small, c.write, &ok).empty());
        EXPECT_FALSE(ok);
        EXPECT_EQ(KyrTestEnv().ExpectKyrAssert(c.assertText), before + 1);
    }
}

// A short packet cannot make the reader allocate for a count its data cannot back.
TEST(CKyrSerializer, CountBeyondTheDataLeftIsRefusedBeforeAllocating)
{
    struct SCase
    {
        const char* name;
        // Within the upd-item limits in each case, with 30000000 of 31457280 plain values and 200
        // of 256 records, so the refusal has to come from comparing the count with the five bytes
        // left.
        int count;
        std::function<bool(CKyrSerializer&, size_t&)> read;
        const char* line;
    };
    const SCase cases[] = {
        {"byte vector", 30000000,
         [](CKyrSerializer& s, size_t& capacity) {
             std::vector<char> v;
             bool ok = s.Serialize(v);
             // Capacity and not size: a vector that had reserved room before failing would still
             // have size 0.
             capacity = v.capacity();
             return ok;
         },
         "Number of items in vector exceeds the data left, items: 30000000, available bytes: 5, type: char"},
        {"vector of int64", 3,
         [](CKyrSerializer& s, size_t& capacity) {
             // Three values need 24 bytes. A check that compared items with bytes would see 3
             // against 5 and let them pass.
             std::vector<int64_t> v;
             bool ok = s.SerializeVector(v);
             capacity = v.capacity();
             return ok;
         },
         "Number of items in vector exceeds the data left, items: 3, available bytes: 5, type: __int64"},
        {"string", 6,
         [](CKyrSerializer& s, size_t& capacity) {
             std::string t;
             bool ok = s.Serialize(t);
             // An empty std::string may report a non-zero capacity, so its size is taken here.
             capacity = t.size();
             return ok;
         },
         "Number of items in string exceeds the data left, items: 6, available bytes: 5, type: char"},
        {"list", 200,
         [](CKyrSerializer& s, size_t& capacity) {
             std::list<CItem> l;
             bool ok = s.SerializeList(l);
             capacity = l.size();
             return ok;
         },
         "Number of items in list exceeds the data left, items: 200, available bytes: 5, type: class CKyrTest::CItem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        std::vector<uint8_t> bytes = CountThenZeros(kUpdItem, c.count, 5);
        // Starts away from 0, so the 0 expected below must have been stored by the callback.
        size_t capacity = 99;
        EXPECT_FALSE(ReadWith(kUpdItem, bytes, [&](CKyrSerializer& s) { return c.read(s, capacity); }));
        EXPECT_EQ(capacity, 0u);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
    }
}

TEST(CKyrSerializer, ContainersReplaceTheirContents)
{
    // Count 0 empties a container that held elements; a vector is the count alone when empty.
    std::vector<int> empty;
    std::vector<uint8_t> bytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return s.SerializeVector(empty); });
    EXPECT_EQ(Hex(bytes), "00");
    std::vector<int> held{1, 2, 3};
    std::string text = "old";
    std::list<CKyrSmartPtr<CItem>> list{new CItem()};
    // One zero count for each of the three containers, taken in the order of the calls.
    EXPECT_TRUE(ReadWith(kRpc, {0, 0, 0}, [&](CKyrSerializer& s) {
        return s.SerializeVector(held) && s.Serialize(text) && s.SerializeList(list);
    }));
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(list.empty());

    // Reading a list of smart pointers creates its records.
    std::list<CKyrSmartPtr<CItem>> written;
    // 600 does not fit in one byte, so the records differ in length on the wire, and the second
    // comes out right only if the first used up exactly its own bytes.
    for (int id : {5, 600}) {
        written.push_back(new CItem());
        written.back()->m_id = id;
    }
    bytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return s.SerializeList(written); });
    std::list<CKyrSmartPtr<CItem>> read;
    EXPECT_TRUE(ReadWith(kRpc, bytes, [&](CKyrSerializer& s) { return s.SerializeList(read); }));
    // An ASSERT, because front() and back() must not be called on an empty list.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.front()->m_id, 5);
    EXPECT_EQ(read.back()->m_id, 600);

    // A null element cannot be written.
    written.push_back(nullptr);
    int before = KyrTestEnv().ExpectKyrAssert("element != nullptr");
    bool ok = true;
    // Two valid records stand before the null one, and still nothing may go out, so the elements
    // have to be checked before the count is written.
    EXPECT_TRUE(WriteWith(kRpc, [&](CKyrSerializer& s) { return s.SerializeList(written); }, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("element != nullptr"), before + 1);
}

TEST(CKyrSerializer, DisabledTemplatesMoveNothing)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    // The first of the two flags switches the templates off. Both limits are 10, so none of the
    // one-element values below can be refused for its size.
    CKyrSerializerPacked serializer(nullptr, writer, 10, 10, false, false);
    int before = KyrTestEnv().ExpectKyrAssert("m_allowTemplates");
    double d = 1.0;
    std::string text = "x";
    std::vector<int> ints{1};
    EXPECT_FALSE(serializer.Serialize(d));
    EXPECT_FALSE(serializer.Serialize(text));
    EXPECT_FALSE(serializer.SerializeVector(ints));
    EXPECT_EQ(writer->GetSize(), 0);
    // The serializer counts bytes on its own, apart from the writer, and a refused call must not
    // move that count either.
    EXPECT_EQ(serializer.GetByteCount(), 0);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_allowTemplates"), before + 3);
    // Packed integers do not depend on the switch.
    int value = 3;
    EXPECT_TRUE(serializer.Serialize(value));
}

TEST(CKyrSerializer, AnyNonZeroByteReadsAsTrue)
{
    bool flags[3] = {false, true, false};
    // The writer sends true as 01, but 02 and FF are accepted as true as well, and the read
    // succeeds instead of treating them as bad input.
    EXPECT_TRUE(ReadWith(kRpc, {0x00, 0x02, 0xFF}, [&](CKyrSerializer& s) {
        return s.Serialize(flags[0]) && s.Serialize(flags[1]) && s.Serialize(flags[2]);
    }));
    EXPECT_FALSE(flags[0]);
    EXPECT_TRUE(flags[1]);
    EXPECT_TRUE(flags[2]);
}

TEST(CKyrSerializer, ContextObjects)
{
    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrSerializer serializer(nullptr, writer, 1, 1, true, false);
    int first = 1;
    int second = 2;
    double other = 3;
    EXPECT_EQ(serializer.GetContextObject("class CKyrRpcOwner"), nullptr);
    serializer.SetContextObject("class CKyrRpcOwner", &first);
    // Setting the same key again replaces the first pointer. The lookup returns the very pointer
    // that was stored, so the object has to stay alive for as long as it may be looked up.
    serializer.SetContextObject("class CKyrRpcOwner", &second);
    // Without a name the type serves as the key, so this pointer is found through
    // GetContextObject<double>.
    serializer.SetContextObject(&other);
    EXPECT_EQ(serializer.GetContextObject("class CKyrRpcOwner"), &second);
    EXPECT_EQ(serializer.GetContextObject<double>(), &other);
    // An int pointer is stored, but under the string key; a lookup by type does not find it.
    EXPECT_EQ(serializer.GetContextObject<int>(), nullptr);
}

} // namespace
