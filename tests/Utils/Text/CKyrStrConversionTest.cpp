/*
 * Checks the conversions of CKyrStrConversion: wide text to and from UTF-8, UTF-16 and the
 * locale's encoding, text to and from numbers, booleans and hex, and also file names, replacement
 * and caseless comparison. Most tests walk a table of cases, with SCOPED_TRACE naming the row that
 * failed. The parsing tests also read the log captured by KyrTestEnv(), because a rejected number
 * returns a plain 0 that looks like a real one. The locale belongs to the whole process, so the
 * test that switches it restores it before checking results.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <string>

#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

using C = CKyrStrConversion;

// One text in three encodings; each field is the input of some conversions and the expected result
// of others.
struct STextCase
{
    const char* name;
    std::wstring wide;
    std::string utf8;
    std::u16string utf16;
};

TEST(CKyrStrConversionTest, ConvertsScriptsBetweenWideUtf8AndUtf16)
{
    // The casts put a whole code point into one wchar_t, so the surrogate row needs a 32-bit
    // wchar_t. For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper bits 0x3D give 0xD83D and
    // its lower ten bits 0x200 give 0xDE00.
    const STextCase cases[] = {
        {"ascii", L"Hello, world", "Hello, world", u"Hello, world"},
        {"latin-1", L"\u00e9t\u00e9 \u00fc\u00df\u00ff", "\xc3\xa9t\xc3\xa9 \xc3\xbc\xc3\x9f\xc3\xbf", u"\u00e9t\u00e9 \u00fc\u00df\u00ff"},
        {"cyrillic", L"\u041f\u0440\u0438\u0432\u0435\u0442", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         u"\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"cjk", L"\u6f22\u5b57", "\xe6\xbc\xa2\xe5\xad\x97", u"\u6f22\u5b57"},
        {"surrogate pairs", std::wstring{L'a', static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0x10FFFF)},
         "a\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", std::u16string{u'a', 0xD83D, 0xDE00, 0xDBFF, 0xDFFF}},
        {"empty", L"", "", u""},
    };
    for (const STextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C::Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(C::WideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(C::WideToUtf16(c.wide), c.utf16);
        EXPECT_EQ(C::Utf16ToWide(c.utf16), c.wide);
        // The length counts units, not characters: the surrogate row has 3 wide characters but 5
        // units.
        EXPECT_EQ(C::Utf16Length(c.wide), c.utf16.size());
        // The byte form is the units, low byte first.
        std::vector<unsigned char> bytes = C::WideToUtf16Le(c.wide);
        // Fatal on purpose, since the loop below would index past the end of a shorter vector.
        ASSERT_EQ(bytes.size(), c.utf16.size() * 2);
        for (size_t i = 0; i < c.utf16.size(); ++i) {
            // For 0x6F22 the pair is 0x22, then 0x6F.
            EXPECT_EQ(bytes[2 * i], c.utf16[i] & 0xFF);
            EXPECT_EQ(bytes[2 * i + 1], c.utf16[i] >> 8);
        }
        EXPECT_EQ(C::Utf16LeToWide(bytes.data(), bytes.size()), c.wide);
        // The program runs in a UTF-8 locale, so the locale forms are UTF-8 too.
        EXPECT_EQ(C::StrToWide(c.utf8), c.wide);
        EXPECT_EQ(C::WideToStr(c.wide), c.utf8);
    }
}

TEST(CKyrStrConversionTest, BadInputBecomesReplacementCharacters)
{
    const std::wstring fffd(1, static_cast<wchar_t>(0xFFFD));
    // A stray continuation byte, a truncated sequence, an over-long form and an encoded surrogate.
    EXPECT_EQ(C::Utf8ToWide("a\x80" "b"), L"a" + fffd + L"b");
    // Each byte that fits no valid sequence gives its own U+FFFD, so the two bytes left of a
    // three-byte form give two.
    EXPECT_EQ(C::Utf8ToWide("\xe6\xbc"), fffd + fffd);
    EXPECT_EQ(C::Utf8ToWide("\xc0\xaf"), fffd + fffd);
    // These three bytes would encode U+D800, which UTF-8 forbids, so none of them joins a sequence
    // and three replacements come out.
    EXPECT_EQ(C::Utf8ToWide("\xed\xa0\x80"), fffd + fffd + fffd);
    // A lone surrogate has no UTF-8 form, but UTF-16 passed through wide text keeps it.
    std::wstring lone{L'x', static_cast<wchar_t>(0xD800)};
    // EF BF BD is U+FFFD in UTF-8.
    EXPECT_EQ(C::WideToUtf8(lone), "x\xef\xbf\xbd");
    std::u16string loneUnits{u'x', 0xD800};
    EXPECT_EQ(C::WideToUtf16(C::Utf16ToWide(loneUnits)), loneUnits);
    // An odd byte count cannot end in a whole unit.
    const unsigned char odd[] = {'A', 0, 'B'};
    // The pair 'A', 0 makes one unit; the single byte left over becomes one U+FFFD instead of
    // being dropped.
    EXPECT_EQ(C::Utf16LeToWide(odd, sizeof(odd)), L"A" + fffd);
}

TEST(CKyrStrConversionTest, CharactersTheLocaleLacksBecomeQuestionMarks)
{
    // Copied into a string because a later setlocale call may overwrite the buffer it returned.
    std::string previous = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    std::string narrow = C::WideToStr(std::wstring(L"a\u00e9\u6f22") + static_cast<wchar_t>(0x1F600));
    std::wstring back = C::StrToWide("a\xc3\xa9");
    // Both conversions are already done, so the locale goes back before any check can fail.
    setlocale(LC_ALL, previous.c_str());
    // One question mark stands for each lost character, not for each byte or unit: three
    // characters, three marks.
    EXPECT_EQ(narrow, "a???");
    // The other way it goes by byte: the two bytes of one accented letter give two U+FFFD.
    EXPECT_EQ(back, std::wstring(L"a") + static_cast<wchar_t>(0xFFFD) + static_cast<wchar_t>(0xFFFD));
}

TEST(CKyrStrConversionTest, IntegersParseWithSignsAndSaturate)
{
    struct SCase
    {
        const char* text;
        int value;
        bool logs;
    };
    // A result of 0 is logged unless the text is accepted as a real zero, which here includes "00"
    // but not "-0". Trailing letters end the number quietly, and values out of range clamp to
    // INT_MAX or INT_MIN without a log line.
    const SCase cases[] = {
        {"0", 0, false},           {"00", 0, false},          {"", 0, true},
        {"abc", 0, true},          {"-0", 0, true},           {"12abc", 12, false},
        {"-17", -17, false},       {"+5", 5, false},          {"  42", 42, false},
        {"2147483647", INT_MAX, false}, {"2147483648", INT_MAX, false}, {"-2147483648", INT_MIN, false},
        {"-99999999999999999999", INT_MIN, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Emptied for each row, so the count below covers this conversion alone.
        KyrTestEnv().Capture().Clear();
        EXPECT_EQ(C::Atoi(c.text), c.value);
        EXPECT_EQ(KyrTestEnv().Capture().Count("Cannot convert '" + std::string(c.text) + "' to int"), c.logs ? 1 : 0);
    }

    struct SCase64
    {
        const char* text;
        int64_t value;
        bool logs;
    };
    // Unlike Atoi, Atoi64 logs "00"; only "0" passes as a silent zero here.
    const SCase64 cases64[] = {
        {"0", 0, false},
        {"00", 0, true},
        {"x", 0, true},
        {"-42", -42, false},
        {"9223372036854775807", INT64_MAX, false},
        {"9223372036854775808", INT64_MAX, false},
        {"-9223372036854775809", INT64_MIN, false},
    };
    for (const SCase64& c : cases64) {
        SCOPED_TRACE(c.text);
        KyrTestEnv().Capture().Clear();
        EXPECT_EQ(C::Atoi64(c.text), c.value);
        EXPECT_EQ(KyrTestEnv().Capture().Count("Cannot convert '" + std::string(c.text) + "' to i64"), c.logs ? 1 : 0);
    }
}

TEST(CKyrStrConversionTest, FloatsParseTheLeadingNumberAndRefuseOverflow)
{
    struct SCase
    {
        const char* text;
        double value;
        bool logs;
    };
    // Text without a number gives 0.0 silently, unlike Atoi. Overflow is what gets logged, and it
    // returns 0.0 rather than infinity or a clamped value.
    const SCase cases[] = {
        {"1.5", 1.5, false},     {"-2.25e2", -225.0, false}, {" +3.5xyz", 3.5, false},
        {"abc", 0.0, false},     {"", 0.0, false},           {"--1", 0.0, false},
        {"1e999", 0.0, true},    {"-1e999", 0.0, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        KyrTestEnv().Capture().Clear();
        EXPECT_EQ(C::Atof(c.text), c.value);
        EXPECT_EQ(KyrTestEnv().Capture().Count("Cannot convert '" + std::string(c.text) + "' to float: 34"),
                  c.logs ? 1 : 0);
    }
}

TEST(CKyrStrConversionTest, NumbersFormatAsDecimalText)
{
    // INT_MIN has no positive counterpart in int, so a formatter that first negates the value
    // would fail here.
    EXPECT_EQ(C::Itoa(INT_MIN), "-2147483648");
    EXPECT_EQ(C::Itow(42), L"42");
    EXPECT_EQ(C::I64toa(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(C::I64tow(INT64_MAX), L"9223372036854775807");
    EXPECT_EQ(C::Ftow(1.5), L"1.500000");
    EXPECT_EQ(C::Ftow(-0.1f), L"-0.100000");
    // A double holds 1e20 exactly, while a float would print 100000002004087734272, so this row
    // fails if the value is narrowed on the way.
    EXPECT_EQ(C::Ftow(1e20), L"100000000000000000000.000000");
}

TEST(CKyrStrConversionTest, BooleansAcceptTrueAndFalseInAnyCase)
{
    bool out = false;
    EXPECT_TRUE(C::TryAtob("TRUE", out));
    EXPECT_TRUE(out);
    EXPECT_TRUE(C::TryAtob("False", out));
    EXPECT_FALSE(out);
    // Set to true first, so that a failed parse writing false would show.
    out = true;
    EXPECT_FALSE(C::TryAtob(" true", out));
    EXPECT_TRUE(out); // left unchanged
    EXPECT_EQ(KyrTestEnv().Capture().Count("Invalid bool"), 0);

    EXPECT_TRUE(C::Atob("tRuE"));
    // Atob has no way to report failure to its caller, so it returns false and logs the text.
    EXPECT_FALSE(C::Atob("yes"));
    EXPECT_EQ(KyrTestEnv().Capture().Count("CKyrStrConversion::Atob Invalid bool value: yes"), 1);
}

TEST(CKyrStrConversionTest, HexadecimalBothWays)
{
    EXPECT_EQ(C::BinToHex({0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(C::BinToHex({}), "");
    EXPECT_EQ(C::HexToBin("0AFF"), (std::vector<unsigned char>{0x0A, 0xFF}));
    // The last digit has no partner and is dropped, leaving one byte.
    EXPECT_EQ(C::HexToBin("0AF"), (std::vector<unsigned char>{0x0A}));
    EXPECT_TRUE(C::HexToBin("").empty());

    std::vector<unsigned char> all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<unsigned char>(b));
    EXPECT_EQ(C::HexToBin(C::BinToHex(all)), all);
}

TEST(CKyrStrConversionTest, FileNameCheck)
{
    struct SCase
    {
        std::wstring name;
        bool valid;
    };
    // Device names are refused in any letter case and also with an extension, but only as a whole:
    // "Com1.txt" fails, "com10" passes. A dot or space is refused at the end yet allowed in front,
    // and 256 characters is the longest valid name.
    const SCase cases[] = {
        {L"readme.txt", true},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"con", false},
        {L"Com1.txt", false},
        {L"lpt9", false},
        {L"CONSOLE", true},
        {L"com10", true},
        {L"a.", false},
        {L"a ", false},
        {L" a", true},
        {L".a", true},
        {L"a`b", false},
        {L"a:b", false},
        {L"a\\b", false},
        {L"\u00e9", false},
        {L"!#$%&'()+,-.;=@[]^_{}~", true},
        {std::wstring(256, L'x'), true},
        {std::wstring(257, L'x'), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(C::WideToUtf8(c.name));
        EXPECT_EQ(C::IsValidFileName(c.name), c.valid);
        EXPECT_EQ(C::IsValidFileName(C::WideToUtf8(c.name)), c.valid);
    }
}

TEST(CKyrStrConversionTest, TextUtilities)
{
    // Inserted text is not searched again; otherwise replacing "a" by "aa" would never finish.
    EXPECT_EQ(C::ReplaceAll(std::string("aaa"), "a", "aa"), "aaaaaa");
    EXPECT_EQ(C::ReplaceAll(std::wstring(L"a-b-c"), L"-", L""), L"abc");
    // An empty pattern would match everywhere without moving on.
    EXPECT_EQ(C::ReplaceAll(std::string("abc"), "", ""), "abc");
    EXPECT_EQ(C::ReplaceAll(std::wstring(L"abc"), L"", L"x"), L"abc");

    EXPECT_EQ(C::ToLower(std::string("MiXeD \xc3\x80")), "mixed \xc3\x80"); // bytes of UTF-8 stay
    EXPECT_EQ(C::ToLower(std::wstring(L"\u00c0BC")), L"\u00e0bc");
    EXPECT_EQ(C::SlashesToBackslashes(L"a/b\\c/"), L"a\\b\\c\\");
}

TEST(CKyrStrConversionTest, ComparisonWithoutLetterCase)
{
    // U+00D7 and U+00F7 lie 0x20 apart, just like the accented letter pairs around them, so
    // folding that whole range by an offset would wrongly make them equal. In the "a/b" row '/'
    // (0x2F) sorts below '\' (0x5C).
    const struct
    {
        const wchar_t* a;
        const wchar_t* b;
        int text; // sign of CompareNoCase
        int path; // sign of ComparePathsNoCase
    } cases[] = {
        {L"Data\\Level.PAK", L"data\\level.pak", 0, 0},
        {L"\u00c9t\u00c9 \u0414\u0410\u0422\u0410 \u03a3", L"\u00e9t\u00e9 \u0434\u0430\u0442\u0430 \u03c3", 0, 0},
        {L"a/b", L"A\\B", -1, 0}, // '/' and '\' differ only as text
        {L"ab", L"abc", -1, -1},   // a shorter prefix first
        {L"a", L"B", -1, -1},      // folded before comparing
        {L"\u00d7", L"\u00f7", -1, -1}, // the multiplication sign is no letter
    };
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(C::WideToUtf8(c.a) + " / " + C::WideToUtf8(c.b));
        EXPECT_EQ(sign(C::CompareNoCase(c.a, c.b)), c.text);
        // Swapping the arguments must flip the sign, or sorting with this comparison would be
        // inconsistent.
        EXPECT_EQ(sign(C::CompareNoCase(c.b, c.a)), -c.text);
        EXPECT_EQ(sign(C::ComparePathsNoCase(c.a, c.b)), c.path);
        EXPECT_EQ(sign(C::ComparePathsNoCase(c.b, c.a)), -c.path);
    }
}

} // namespace
