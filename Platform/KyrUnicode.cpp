/*
 * Converts text between UTF-8, UTF-16 and wide strings one code point at a time, and folds letter
 * case. Two templates carry the shared UTF-16 work: one splits wide text into units for
 * collecting, counting or writing as bytes, the other joins units read through a callback. Byte
 * output runs the splitter twice, first to size the buffer and then to fill it, so both passes
 * must see the same text. UTF-8 input goes through the single-character decoder, which the
 * whole-string conversion calls until the input is used up.
 */
#include "Platform/KyrUnicode.h"

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool IsSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Writes one to four bytes, the first carrying the length mark and the others six bits apiece:
// 0x20AC gives E2 82 AC. Surrogates and the upper limit are not checked here, so KyrWideToUtf8
// replaces such values before it calls.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Calls emit(unit) for each UTF-16 unit of the wide text.
template <class Emit> void ForEachUtf16Unit(const std::wstring& text, Emit emit)
{
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF) {
            emit(static_cast<char16_t>(kReplacement));
        } else if (cp >= 0x10000) {
            // Taking off 0x10000 leaves 20 bits, ten for each half: 0x1F600 becomes 0xF600, which
            // gives the units 0xD83D and 0xDE00.
            cp -= 0x10000;
            emit(static_cast<char16_t>(0xD800 | (cp >> 10)));
            emit(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            // A lone surrogate in the wide text also lands here and goes out as a single unit.
            emit(static_cast<char16_t>(cp));
        }
    }
}

// Decodes units read through unitAt(i), i < count.
template <class UnitAt> std::wstring DecodeUtf16(size_t count, UnitAt unitAt)
{
    std::wstring out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = unitAt(i);
        // A high surrogate is joined only with a low one right after it; at the end, or before
        // anything else, it is kept alone. The bound on i + 1 stops a read past count.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
            uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For 0xD83D 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
                out += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        out += static_cast<wchar_t>(unit);
    }
    return out;
}

} // namespace

std::wstring KyrUtf8ToWide(const std::string& text) { return KyrUtf8ToWide(text.data(), text.size()); }

char32_t KyrDecodeUtf8Char(const unsigned char* text, size_t n, size_t& i)
{
    // The smallest code point that needs each length, indexed by len; a lower value is an overlong
    // form. C0 80 decodes to 0, below 0x80, and is replaced.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    unsigned char c = text[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        // A continuation byte, or a byte from F8 up, cannot start a sequence.
        ++i;
        return kReplacement;
    }
    // A sequence cut short by the end of the input is invalid before its continuation bytes are
    // read, which keeps the loop inside the buffer.
    bool valid = i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
        unsigned char cc = text[i + k];
        valid = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid || cp < kMin[len] || cp > 0x10FFFF || IsSurrogate(cp)) {
        // One replacement per bad lead byte; the scan resumes at the next byte.
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void KyrAppendUtf8Char(std::string& out, char32_t cp) { AppendUtf8(out, cp); }

std::wstring KyrUtf8ToWide(const char* text, size_t n)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::wstring out;
    out.reserve(n);
    size_t i = 0;
    while (i < n)
        out += static_cast<wchar_t>(KyrDecodeUtf8Char(bytes, n, i));
    return out;
}

std::string KyrWideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || IsSurrogate(cp))
            cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string KyrWideToUtf16(const std::wstring& text)
{
    std::u16string out;
    out.reserve(text.size());
    ForEachUtf16Unit(text, [&out](char16_t unit) { out += unit; });
    return out;
}

std::wstring KyrUtf16ToWide(const char16_t* units, size_t count)
{
    return DecodeUtf16(count, [units](size_t i) { return static_cast<uint32_t>(units[i]); });
}

std::wstring KyrUtf16ToWide(const std::u16string& units) { return KyrUtf16ToWide(units.data(), units.size()); }

size_t KyrUtf16Length(const std::wstring& text)
{
    size_t count = 0;
    ForEachUtf16Unit(text, [&count](char16_t) { ++count; });
    return count;
}

void KyrEncodeUtf16Le(const std::wstring& text, unsigned char* out)
{
    // out is captured by reference, so the pointer keeps its place from one unit to the next.
    ForEachUtf16Unit(text, [&out](char16_t unit) {
        *out++ = static_cast<unsigned char>(unit & 0xFF);
        *out++ = static_cast<unsigned char>(unit >> 8);
    });
}

void KyrDecodeUtf16Le(const unsigned char* data, size_t units, std::wstring& text)
{
    // Sized once, then shortened by the surrogate pairs that became one character each.
    text.resize(units);
    size_t out = 0;
    for (size_t i = 0; i < units; ++i) {
        // Built from single bytes, so data needs no alignment and the host's byte order does not
        // matter.
        uint32_t unit = data[2 * i] | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            uint32_t low = data[2 * i + 2] | (static_cast<uint32_t>(data[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // out never runs ahead of i, since a pair uses two units and fills one place.
                text[out++] = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        text[out++] = static_cast<wchar_t>(unit);
    }
    text.resize(out);
}

std::vector<unsigned char> KyrWideToUtf16Le(const std::wstring& text)
{
    std::vector<unsigned char> out(KyrUtf16Length(text) * 2);
    KyrEncodeUtf16Le(text, out.data());
    return out;
}

void KyrAppendUtf16Le(std::vector<unsigned char>& out, const std::wstring& text)
{
    // Kept as an offset because the resize may move the storage.
    size_t start = out.size();
    out.resize(start + KyrUtf16Length(text) * 2);
    KyrEncodeUtf16Le(text, out.data() + start);
}

std::wstring KyrUtf16LeToWide(const void* bytes, size_t byteCount)
{
    std::wstring out;
    // The division rounds down: 5 bytes give two units, and the fifth byte becomes the replacement
    // below.
    KyrDecodeUtf16Le(static_cast<const unsigned char*>(bytes), byteCount / 2, out);
    if (byteCount % 2 != 0)
        out += static_cast<wchar_t>(kReplacement);
    return out;
}

char32_t KyrFoldCase(char32_t cp)
{
    if (cp >= 'A' && cp <= 'Z')
        return cp + 0x20;
    // 0xD7 is the multiplication sign, which has no small form.
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        return cp + 0x20;
    // 0x3A2 is an unassigned gap among the Greek capitals.
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2)
        return cp + 0x20;
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 0x20;
    // The small forms of these lie after the main small alphabet, at 0x450 to 0x45F, hence the
    // larger step.
    if (cp >= 0x400 && cp <= 0x40F)
        return cp + 0x50;
    return cp;
}
