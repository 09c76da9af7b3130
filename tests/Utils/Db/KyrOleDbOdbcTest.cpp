// The unixODBC provider's pure parts: connection texts and the SQL state table.

#include <gtest/gtest.h>

#include "Platform/KyrOleDbCom.h"
#include "Platform/KyrOleDbOdbc.h"

namespace {

// Each row is compared with the whole connection text, so the order of the keys, the separators
// and the closing semicolon count as much as the values.
TEST(OleDbOdbc, ConnectionTexts)
{
    struct SCase
    {
        // A provider text that names a driver goes in front unchanged, with keys of its own such
        // as Port=5999, and Server follows it.
        const wchar_t* provider;
        const wchar_t* dataSource;
        // When true, Trusted_Connection=Yes takes the place of both UID and PWD, and the password
        // passed in must not show up in the text.
        bool integrated;
        const wchar_t* password;
        const char* text;
    } cases[] = {
        {L"", L"db.example,1433", false, L"pw",
         "Driver={FreeTDS};ClientCharset=UTF-8;Server=db.example,1433;Database=Logs;UID=logger;PWD={pw};"},
        {L"", L"db.example\\INST", true, L"pw",
         "Driver={FreeTDS};ClientCharset=UTF-8;Server=db.example\\INST;Database=Logs;Trusted_Connection=Yes;"},
        // Braces keep ';', '%' and '+' as they stand; '}' is doubled.
        {L"Driver={PostgreSQL Unicode};Port=5999", L"127.0.0.1", false, L"p;w}x%+ \u00e9",
         "Driver={PostgreSQL Unicode};Port=5999;Server=127.0.0.1;Database=Logs;UID=logger;"
         "PWD={p;w}}x%+ \xc3\xa9};"},
        {L"", L"h", false, L"", "Driver={FreeTDS};ClientCharset=UTF-8;Server=h;Database=Logs;UID=logger;PWD={};"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(KyrOdbcConnectionText(c.provider, c.dataSource, L"Logs", c.integrated, L"logger", c.password), c.text);
    }
    // Other values get braces only where a bare text would be misread.
    EXPECT_EQ(KyrOdbcConnectionText(L"Driver={X}", L"a;b", L" c", false, L"d}e", L"f"),
              "Driver={X};Server={a;b};Database={ c};UID={d}}e};PWD={f};");
    // Zero is replaced by 15, while a nonzero value such as 2 passes through.
    EXPECT_EQ(KyrOdbcTimeout(0), 15);
    EXPECT_EQ(KyrOdbcTimeout(2), 2);
}

// The first two characters do not settle the result: 22001 is an overflow but 22P02 a failed
// conversion. The four-character 2200 matches neither and gives E_FAIL.
TEST(OleDbOdbc, SqlStatesMapToOneTable)
{
    struct SCase
    {
        const char* state;
        HRESULT hr;
    } cases[] = {
        {"08001", E_FAIL},
        {"08S01", E_FAIL},
        {"57P01", E_FAIL},
        {"40001", E_FAIL},
        {"40P01", E_FAIL},
        {"HY000", E_FAIL},
        {"HYT00", DB_E_ABORTLIMITREACHED},
        {"57014", DB_E_ABORTLIMITREACHED},
        {"22001", DB_E_DATAOVERFLOW},
        {"22003", DB_E_DATAOVERFLOW},
        {"22P02", DB_E_CANTCONVERTVALUE},
        {"22007", DB_E_CANTCONVERTVALUE},
        {"42S02", DB_E_NOTABLE},
        {"42P01", DB_E_NOTABLE},
        {"42601", DB_E_ERRORSINCOMMAND},
        {"42883", DB_E_ERRORSINCOMMAND},
        {"23505", DB_E_INTEGRITYVIOLATION},
        {"", E_FAIL},
        {"2200", E_FAIL},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(KyrSqlStateToHresult(c.state), c.hr);
    }
}

TEST(OleDbOdbc, BstrAndVariant)
{
    BSTR text = SysAllocString(L"a\u00e9b");
    // The length counts wide characters, not UTF-8 bytes, so the accented letter adds one.
    EXPECT_EQ(SysStringLen(text), 3u);
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    // The variant owns the string from here; VariantClear(&a) frees it, so text needs no
    // SysFreeString.
    a.bstrVal = text;
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    // The copy needs a string of its own, or the two clears below would free one string twice.
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::wstring(b.bstrVal), L"a\u00e9b");
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

} // namespace
