/*
 * Checks how values become SQL literals and how a parameter lays out the same values as bytes for
 * the database. CKyrSqlConversion is called directly with typed values; CKyrOleDbParam is filled
 * through a setter or SetData and then asked for its type, bound part, bytes and text. Values
 * without a valid text give a marker and a log line, so the tests clear the captured log before
 * they look for one.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "Utils/CKyrOleDbParam.h"
#include "Utils/CKyrSqlConversion.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

TEST(CKyrSqlConversion, Literals)
{
    struct SCase
    {
        // Holds the converted text by value, because ToSql's result is a temporary; the expected
        // texts are string literals and can stay pointers.
        std::wstring literal;
        const wchar_t* expected;
    };
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, and
    // the literal would pick a wider overload. Quotes inside text are doubled, narrow text is read
    // as UTF-8, and empty binary data becomes 0x00 rather than a bare 0x.
    const SCase cases[] = {
        {CKyrSqlConversion::ToSql(true), L"1"},
        {CKyrSqlConversion::ToSql(false), L"0"},
        {CKyrSqlConversion::ToSql(-2147483647 - 1), L"-2147483648"},
        {CKyrSqlConversion::ToSql(INT64_MIN), L"-9223372036854775808"},
        {CKyrSqlConversion::ToSql(1.5f), L"1.500000"},
        {CKyrSqlConversion::ToSql(-0.1f), L"-0.100000"},
        {CKyrSqlConversion::ToSql(std::wstring(L"O'Brien")), L"'O''Brien'"},
        {CKyrSqlConversion::ToSql(std::wstring()), L"''"},
        {CKyrSqlConversion::ToSql(std::string("'\xc3\xa9'")), L"'''\u00e9'''"},
        {CKyrSqlConversion::ToSql(std::vector<char>()), L"0x00"},
        {CKyrSqlConversion::ToSql(std::vector<char>{'\x0A', '\xFF'}), L"0x0AFF"},
        {CKyrSqlConversion::ToSql(SKyrDateTime{2013, 11, 21, 9, 5, 3, 7}), L"'2013-11-21 09:05:03.007'"},
        {CKyrSqlConversion::VariantToSql(CKyrVariant<bool>()), L"NULL"},
        {CKyrSqlConversion::VariantToSql(CKyrVariant<std::vector<char>>(std::vector<char>{'\x01'})), L"0x01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.literal, c.expected);
}

TEST(CKyrSqlConversion, NonFiniteFloatsAreMarked)
{
    for (float value : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        // Without this the second value would find two lines, and the count below would fail.
        KyrTestEnv().Capture().Clear();
        EXPECT_EQ(CKyrSqlConversion::ToSql(value), L"{{INVALID_VALUE}}");
        auto lines = KyrTestEnv().Capture().Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "Infinite value or NaN");
        EXPECT_EQ(lines[0].level, KYR_LOG_WARNING);
        EXPECT_EQ(lines[0].eventSource, KYR_LOGSRC_OLEDB);
    }
}

TEST(CKyrOleDbParam, BufferLayouts)
{
    CKyrSmartPtr<CKyrOleDbParam> param(new CKyrOleDbParam());
    EXPECT_EQ(param->GetDbType(), KYR_DBTYPE_EMPTY);
    EXPECT_EQ(param->GetBoundPart(), KYR_DBPART_VALUE);
    EXPECT_EQ(param->GetDataSize(), 0);

    param->SetNull();
    EXPECT_EQ(param->GetDbType(), KYR_DBTYPE_NULL);
    EXPECT_EQ(param->GetBoundPart(), KYR_DBPART_STATUS);
    // For NULL the buffer holds a status instead of a value: the number 3 as four little-endian
    // bytes.
    EXPECT_EQ(std::vector<uint8_t>(param->GetData(), param->GetData() + 4), (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(param->ToSql(), L"NULL");

    param->SetInt(0x01020304);
    // The same object is reused, so a setter has to undo the status binding that SetNull left
    // behind.
    EXPECT_EQ(param->GetBoundPart(), KYR_DBPART_VALUE);
    EXPECT_EQ(std::vector<uint8_t>(param->GetData(), param->GetData() + 4), (std::vector<uint8_t>{4, 3, 2, 1}));

    // Wide text is UTF-16LE with a terminating zero: 2 x units + 2 bytes.
    param->SetWString(L"a\U0001F600");
    EXPECT_EQ(param->GetDbType(), KYR_DBTYPE_WSTR);
    // U+1F600 lies above 0xFFFF and takes two units, D83D and DE00. With the letter that makes
    // three units: 2 x 3 + 2 = 8 bytes.
    EXPECT_EQ(param->GetDataSize(), 2 * 3 + 2);
    EXPECT_EQ(std::vector<uint8_t>(param->GetData(), param->GetData() + 8),
              (std::vector<uint8_t>{'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(param->ToSql(), L"'a\U0001F600'");
    param->SetString("");
    EXPECT_EQ(param->GetDataSize(), 2);
    EXPECT_EQ(param->ToSql(), L"''");

    param->SetDateTime(SKyrDateTime{2013, 11, 21, 9, 5, 3, 7});
    // Year to second take two bytes each (2013 is 0x07DD). The last four bytes hold the fraction
    // in nanoseconds: 7 ms is 7000000, or 0x006ACFC0.
    EXPECT_EQ(std::vector<uint8_t>(param->GetData(), param->GetData() + 16),
              (std::vector<uint8_t>{0xDD, 0x07, 11, 0, 21, 0, 9, 0, 5, 0, 3, 0, 0xC0, 0xCF, 0x6A, 0x00}));
    EXPECT_EQ(param->ToSql(), L"'2013-11-21 09:05:03.007'");

    param->SetInt64(-2);
    EXPECT_EQ(param->GetDataSize(), 8);
    EXPECT_EQ(param->ToSql(), L"-2");
}

TEST(CKyrOleDbParam, TextOfTypesOnlyReadByTheClient)
{
    CKyrSmartPtr<CKyrOleDbParam> param(new CKyrOleDbParam());
    // True is the 16-bit value with all bits set; the value 1 in boolOne is expected to read as
    // "0".
    const uint8_t boolTrue[] = {0xFF, 0xFF};
    const uint8_t boolOne[] = {0x01, 0x00};
    const uint8_t bytes[] = {0x0A, 0xFF};
    const float half = 0.5f;
    struct SCase
    {
        int dbType;
        const void* data;
        int size;
        const wchar_t* text;
    };
    const SCase cases[] = {
        {KYR_DBTYPE_BOOL, boolTrue, 2, L"1"},
        {KYR_DBTYPE_BOOL, boolOne, 2, L"0"},
        {KYR_DBTYPE_BYTES, bytes, 2, L"0x0AFF"},
        {KYR_DBTYPE_R4, &half, 4, L"0.500000"},
    };
    for (const auto& c : cases) {
        param->SetData(c.dbType, c.data, c.size);
        EXPECT_EQ(param->ToSql(), c.text);
    }
    for (int dbType : {KYR_DBTYPE_EMPTY, 99}) {
        KyrTestEnv().Capture().Clear();
        param->SetData(dbType, bytes, 2);
        // This marker has a space, while the one from CKyrSqlConversion has an underscore, so code
        // that searches for one will not find the other.
        EXPECT_EQ(param->ToSql(), L"{{INVALID VALUE}}");
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Invalid dbType = " + std::to_string(dbType)));
    }
    // A buffer too short for its type is refused, not overread.
    param->SetData(KYR_DBTYPE_I8, bytes, 2);
    EXPECT_EQ(param->ToSql(), L"{{INVALID VALUE}}");
}

} // namespace
