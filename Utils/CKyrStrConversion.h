#pragma once
// CKyrStrConversion: text conversions between narrow text (the locale's multibyte charset, UTF-8
// in this program), UTF-8 and wide text. Static members only; any thread may call them.

#include <string>

class CKyrStrConversion
{
public:
    // Narrow text in the current locale's charset to wide; an invalid byte becomes U+FFFD.
    static std::wstring StrToWide(const std::string& text);
    static std::wstring StrToWide(const char* text, size_t length);
    // Wide to the current locale's charset; a character the charset lacks becomes '?'.
    static std::string WideToStr(const std::wstring& text);
    // UTF-8 regardless of the locale; invalid sequences become U+FFFD.
    static std::wstring Utf8ToWide(const std::string& text);
    static std::string WideToUtf8(const std::wstring& text);
};
