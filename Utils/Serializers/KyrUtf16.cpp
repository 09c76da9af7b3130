/*
 * Converts between wide strings of one code point per character and little-endian UTF-16 bytes.
 * Length and Encode both filter characters through CodePoint, so a buffer sized by the first fits
 * what the second writes. Both Decode forms share one loop, which joins surrogate pairs.
 */
#include "Utils/Serializers/KyrUtf16.h"

namespace kyr_utf16 {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

uint32_t CodePoint(wchar_t c)
{
    // The unsigned cast turns a negative wchar_t into a huge value, so it is replaced too.
    uint32_t cp = static_cast<uint32_t>(c);
    return cp > 0x10FFFF ? kReplacement : cp;
}

} // namespace

size_t Length(const std::wstring& text)
{
    size_t units = text.size();
    for (wchar_t c : text) {
        if (CodePoint(c) > 0xFFFF)
            ++units;
    }
    return units;
}

void Encode(const std::wstring& text, uint8_t* out)
{
    auto put = [&out](uint32_t unit) {
        *out++ = static_cast<uint8_t>(unit);
        *out++ = static_cast<uint8_t>(unit >> 8);
    };
    for (wchar_t c : text) {
        uint32_t cp = CodePoint(c);
        if (cp > 0xFFFF) {
            // For example, U+1F600 leaves 0xF600, which gives the units 0xD83D and 0xDE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
}

std::wstring Decode(const uint8_t* data, size_t units)
{
    std::wstring text;
    Decode(data, units, text);
    return text;
}

void Decode(const uint8_t* data, size_t units, std::wstring& text)
{
    // Sized once, then shortened by the surrogate pairs that became one character each.
    text.resize(units);
    size_t out = 0;
    for (size_t i = 0; i < units; ++i) {
        uint32_t unit = data[2 * i] | (uint32_t(data[2 * i + 1]) << 8);
        // The bound on i keeps the read of the low half inside the buffer when the last unit is a
        // high surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            uint32_t low = data[2 * i + 2] | (uint32_t(data[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                text[out++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        text[out++] = static_cast<wchar_t>(unit);
    }
    text.resize(out);
}

} // namespace kyr_utf16
