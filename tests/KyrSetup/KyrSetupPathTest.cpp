/*
 * Checks which UTF-16 paths are accepted for a named charset, and the conversion of text into such
 * a charset. A table drives the path check: each row holds a path, a charset and the expected
 * answer, and one loop runs them all. The conversion test compares exact bytes and looks at what
 * the output string holds after a failure.
 */
#include <gtest/gtest.h>
#include <string>

#include "KyrSetup/KyrSetupPath.h"
#include "KyrSetup/KyrSetupText.h"

namespace {

TEST(KyrSetupPath, RulesPerCharset)
{
    const std::u16string loneHigh = std::u16string(u"/games/a") + char16_t(0xD800) + u"b";
    const std::u16string loneLow = std::u16string(u"/games/") + char16_t(0xDC00);
    const std::u16string highAtEnd = std::u16string(u"/games/") + char16_t(0xD83C);
    // The string goes on after the zero, but c_str() hands over a bare pointer, so the semicolon
    // and percent sign behind the zero must not count.
    const std::u16string zeroThenSemicolon = std::u16string(u"/games", 6) + char16_t(0) + u";%";
    // Long paths whose converted form is many times the size of any fixed guess per character.
    const std::u16string longUtf8(20000, u'\u20AC');
    // CP932 needs two bytes for each of these, 40000 in all; the euro signs above need three each
    // in UTF-8, 60000 in all.
    const std::u16string longDoubleByte(20000, u'\u65E5');

    struct SCase
    {
        const char* what;
        const char16_t* path;
        const char* charset;
        bool valid;
    };
    // The rows keep raw pointers into the strings above, so those must stay alive and unchanged
    // until the loop ends.
    const SCase cases[] = {
        {"plain", u"/home/player/Games/Emberfall", "UTF-8", true},
        {"null", nullptr, "UTF-8", false},
        {"empty", u"", "UTF-8", false},
        {"semicolon", u"/home/player/Ga;mes", "UTF-8", false},
        {"percent", u"/home/%USER%/Games", "UTF-8", false},
        {"percent alone", u"%", "UTF-8", false},
        {"accented letters", u"/home/J\u00FCrgen/Spiele", "UTF-8", true},
        {"surrogate pair", u"/games/\U0001F3AE", "UTF-8", true},
        {"unpaired high surrogate", loneHigh.c_str(), "UTF-8", false},
        {"unpaired low surrogate", loneLow.c_str(), "UTF-8", false},
        {"high surrogate at the end", highAtEnd.c_str(), "UTF-8", false},
        {"text ends at the first zero", zeroThenSemicolon.c_str(), "UTF-8", true},
        {"long path", longUtf8.c_str(), "UTF-8", true},
        {"ASCII only", u"/opt/games", "ANSI_X3.4-1968", true},
        {"letter outside ASCII", u"/home/J\u00FCrgen", "ANSI_X3.4-1968", false},
        {"Latin-1 letter", u"/home/J\u00FCrgen", "ISO-8859-1", true},
        {"euro sign outside Latin-1", u"/games/\u20AC", "ISO-8859-1", false},
        {"euro sign in Windows-1252", u"/games/\u20AC", "CP1252", true},
        {"no best fit: accented A in Windows-1252 stays", u"/games/\u0100", "CP1252", false},
        {"Japanese in a double-byte charset", u"/\u30B2\u30FC\u30E0/\u65E5\u672C\u8A9E", "CP932", true},
        {"long double-byte path", longDoubleByte.c_str(), "CP932", true},
        {"letter the double-byte charset lacks", u"/games/\u00E9", "CP932", false},
        {"Japanese in Latin-1", u"/\u65E5\u672C", "ISO-8859-1", false},
        {"unknown charset", u"/opt/games", "NO-SUCH-CHARSET", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KyrSetupIsPathValidIn(c.path, c.charset), c.valid);
    }
}

TEST(KyrSetupText, ConvertsExactlyOrNotAtAll)
{
    std::string out = "stale";
    // The length counts UTF-16 units, not characters: seven up to and including the space, plus
    // two for the surrogate pair.
    ASSERT_TRUE(KyrSetupConvert(u"J\u00FCrgen \U0001F3AE", 9, "UTF-8", &out));
    EXPECT_EQ(out, "J\xC3\xBCrgen \xF0\x9F\x8E\xAE");

    ASSERT_TRUE(KyrSetupConvert(u"\u65E5\u672C", 2, "CP932", &out));
    EXPECT_EQ(out, "\x93\xFA\x96\x7B");

    const char16_t lone[] = {u'a', char16_t(0xDFFF), u'b'};
    EXPECT_FALSE(KyrSetupConvert(lone, 3, "UTF-8", &out));
    // A failed conversion must also clear the CP932 bytes left by the call before, so that no
    // partial text remains.
    EXPECT_EQ(out, "");
}

} // namespace
