#include "Utils/CKyrStrConversion.h"

#include <climits>
#include <cstdint>
#include <cwchar>

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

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

} // namespace

std::wstring CKyrStrConversion::StrToWide(const std::string& text) { return StrToWide(text.data(), text.size()); }

std::wstring CKyrStrConversion::StrToWide(const char* text, size_t length)
{
    std::wstring out;
    out.reserve(length);
    mbstate_t state{};
    size_t i = 0;
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) { // ASCII is the same in every charset the program runs under
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        wchar_t wc;
        size_t used = mbrtowc(&wc, text + i, length - i, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            out += kReplacement;
            state = mbstate_t{};
            ++i;
            continue;
        }
        out += wc;
        i += used;
    }
    return out;
}

std::string CKyrStrConversion::WideToStr(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t wc : text) {
        if (static_cast<uint32_t>(wc) < 0x80) {
            out += static_cast<char>(wc);
            continue;
        }
        size_t used = wcrtomb(buffer, wc, &state);
        if (used == static_cast<size_t>(-1)) {
            out += '?';
            state = mbstate_t{};
            continue;
        }
        out.append(buffer, used);
    }
    return out;
}

std::wstring CKyrStrConversion::Utf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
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
            out += kReplacement;
            ++i;
            continue;
        }
        if (i + len > n) {
            out += kReplacement;
            ++i;
            continue;
        }
        bool valid = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += kReplacement;
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(cp);
        i += len;
    }
    return out;
}

std::string CKyrStrConversion::WideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}
