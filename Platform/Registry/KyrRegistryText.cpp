#include "Platform/Registry/KyrRegistryText.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD and consumes one
// byte, so that every byte is accounted for.
char32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i)
{
    unsigned char lead = text[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int count;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        count = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (i + static_cast<size_t>(count) >= length) { // fewer continuation bytes than announced
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= count; ++k) {
        unsigned char next = text[i + k];
        if ((next & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += static_cast<size_t>(count) + 1;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp)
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

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = kReplacement;
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Decodes one code point of UTF-16 at units[i]; advances i; a lone surrogate yields U+FFFD.
char32_t DecodeUtf16(const std::u16string& units, size_t& i)
{
    char16_t unit = units[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
        return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i++] - 0xDC00);
    if (unit >= 0xD800 && unit <= 0xDFFF)
        return kReplacement;
    return unit;
}

char32_t FoldCodePoint(char32_t cp)
{
    if (cp >= 'A' && cp <= 'Z')
        return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
        return cp + 0x20;
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2)
        return cp + 0x20;
    if (cp >= 0x410 && cp <= 0x42F)
        return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F)
        return cp + 0x50;
    return cp;
}

} // namespace

std::u16string KyrRegUtf8ToUtf16(const char* bytes, size_t length)
{
    std::u16string out;
    out.reserve(length);
    const auto* text = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length)
        AppendUtf16(out, DecodeUtf8(text, length, i));
    return out;
}

std::string KyrRegUtf16ToUtf8(const std::u16string& units)
{
    std::string out;
    out.reserve(units.size());
    size_t i = 0;
    while (i < units.size())
        AppendUtf8(out, DecodeUtf16(units, i));
    return out;
}

std::u16string KyrRegWideToUtf16(const wchar_t* text, size_t length)
{
    std::u16string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
        AppendUtf16(out, static_cast<char32_t>(text[i]));
    return out;
}

std::wstring KyrRegUtf16ToWide(const std::u16string& units)
{
    std::wstring out;
    out.reserve(units.size());
    size_t i = 0;
    while (i < units.size())
        out += static_cast<wchar_t>(DecodeUtf16(units, i));
    return out;
}

std::string KyrRegUnitsToBytes(const std::u16string& units)
{
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t unit : units) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

std::u16string KyrRegBytesToUnits(const std::string& bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

std::string KyrRegFoldName(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    const auto* text = reinterpret_cast<const unsigned char*>(name.data());
    size_t i = 0;
    while (i < name.size()) {
        size_t start = i;
        char32_t cp = DecodeUtf8(text, name.size(), i);
        if (cp == kReplacement && i - start == 1) {
            out.append(name, start, i - start); // a malformed byte is kept as it is
            continue;
        }
        AppendUtf8(out, FoldCodePoint(cp));
    }
    return out;
}
