#include <gtest/gtest.h>

#include <string>

#include "Platform/KyrLogText.h"
#include "Platform/KyrUnicode.h"

namespace {

// A text from outside as a log line holds it: what is short and plain stays as it is; control
// characters (a line break that would start a forged line, a zero that would end the line's text)
// become \xNN; a longer text is cut at a character's start within the bound and says how long it
// was; malformed UTF-8 becomes U+FFFD.
TEST(KyrLogText, CutsAndEscapesTextFromOutside)
{
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    const std::string megabyte(1 << 20, 'x');
    const struct
    {
        const char* name;
        std::string text;
        size_t maxBytes;
        std::string expected;
    } cases[] = {
        {"empty", "", 8, ""},
        {"short", "https://a.test", 256, "https://a.test"},
        {"exactly the bound", "12345678", 8, "12345678"},
        {"one byte over", "123456789", 8, "12345678... (9 bytes)"},
        {"a source address of 1 MiB", megabyte, 256, std::string(256, 'x') + "... (1048576 bytes)"},
        {"a forged line", "x\nE[0001] update done\r\t", 64, "x\\x0AE[0001] update done\\x0D\\x09"},
        {"a zero inside", std::string("a\0b", 3), 64, "a\\x00b"},
        {"delete", "a\x7F", 64, "a\\x7F"},
        {"an escape does not fit whole", "abcdef\n", 8, "abcdef... (7 bytes)"},
        {"a character does not fit whole", "abcdef" + euro, 8, "abcdef... (9 bytes)"},
        {"a character fits", "abcde" + euro, 8, "abcde" + euro},
        {"malformed UTF-8", "a\xFF\xC3", 64, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"no room at all", "abc", 0, "... (3 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KyrLogText(c.text, c.maxBytes), c.expected);
        // Wide text is bounded by its UTF-8 bytes the same way (malformed UTF-8 is already U+FFFD).
        EXPECT_EQ(KyrWideToUtf8(KyrLogText(KyrUtf8ToWide(c.text), c.maxBytes)), c.expected);
    }
    // Wide text that is no Unicode (a lone surrogate, a value above U+10FFFF) is logged as U+FFFD.
    EXPECT_EQ(KyrLogText(std::wstring{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}, 64),
              (std::wstring{L'a', static_cast<wchar_t>(0xFFFD), static_cast<wchar_t>(0xFFFD)}));
}

} // namespace
