#pragma once
// CKyrStrConversion: the program's text conversions. Wide text (std::wstring) is the inside form;
// narrow text is either UTF-8 (wire, files) or the current locale's multibyte charset (log files,
// old interfaces; UTF-8 in this program); wide text that leaves the process is UTF-16LE. Also
// numbers, "true"/"false", hexadecimal bytes, a few text utilities and the file-name check.
// Static members only; any thread may call them. A failed conversion logs one error line and
// returns a neutral value; nothing throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CKyrStrConversion
{
public:
    // Decimal text.
    static std::string Itoa(int value);
    static std::wstring Itow(int value);
    static std::string I64toa(int64_t value);
    static std::wstring I64tow(int64_t value);
    // "%f" (six decimals) whatever the locale.
    static std::wstring Ftow(double value);

    // UTF-8 regardless of the locale; invalid sequences become U+FFFD.
    static std::wstring Utf8ToWide(const std::string& text);
    static std::string WideToUtf8(const std::wstring& text);
    // Narrow text in the current locale's charset to wide; an invalid byte becomes U+FFFD.
    static std::wstring StrToWide(const std::string& text);
    static std::wstring StrToWide(const char* text, size_t length);
    // Wide to the current locale's charset; a character the charset lacks becomes '?'.
    static std::string WideToStr(const std::wstring& text);

    // Wide text as it leaves the process: UTF-16 code units (surrogate pairs above U+FFFF) or their
    // little-endian bytes. Lone surrogates are kept, so UTF-16 passed through wide text comes back
    // unchanged.
    static std::u16string WideToUtf16(const std::wstring& text);
    static std::wstring Utf16ToWide(const std::u16string& units);
    static std::vector<unsigned char> WideToUtf16Le(const std::wstring& text);
    // A last odd byte becomes U+FFFD.
    static std::wstring Utf16LeToWide(const void* bytes, size_t byteCount);
    // The length in UTF-16 code units, as the wire counts wide text.
    static size_t Utf16Length(const std::wstring& text);

    // Upper-case hexadecimal, two digits per byte.
    static std::string BinToHex(const std::vector<unsigned char>& bytes);
    // length / 2 bytes (a last odd digit is ignored); digits are meant upper-case: a character up
    // to '9' counts as its value minus '0', any other as its value minus 55.
    static std::vector<unsigned char> HexToBin(const std::string& text);

    // atoi rules (leading blanks, a sign, digits up to the first other character); a value beyond
    // the int range saturates. 0 from a text that does not begin with '0' logs "Cannot convert".
    static int Atoi(const std::string& text);
    // The same for 64 bits; 0 from a text other than exactly "0" logs "Cannot convert".
    static int64_t Atoi64(const std::string& text);
    // The longest leading number (0.0 without one); overflow or underflow logs and gives 0.0.
    static double Atof(const std::string& text);
    // "true" / "false" in any letter case; anything else leaves out unchanged and returns false.
    static bool TryAtob(const std::string& text, bool& out);
    // As TryAtob; anything else logs and gives false.
    static bool Atob(const std::string& text);

    // Lower-case copies in the current locale (ASCII letters in narrow UTF-8 text).
    static std::string ToLower(const std::string& text);
    static std::wstring ToLower(const std::wstring& text);
    static std::wstring SlashesToBackslashes(const std::wstring& text);
    // Orders texts without regard to letter case (KyrFoldCase: ASCII, Latin-1, Greek, Cyrillic),
    // code point by code point, a shorter prefix first: < 0, 0 or > 0. The same for paths, with '/'
    // read as '\'. Independent of the locale, so a set ordered by it is the same on every machine.
    static int CompareNoCase(const std::wstring& a, const std::wstring& b);
    static int ComparePathsNoCase(const std::wstring& a, const std::wstring& b);
    // Every occurrence of what replaced by with, left to right; a replacement is never searched
    // again. An empty what leaves the text unchanged.
    static std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with);
    static std::wstring ReplaceAll(const std::wstring& text, const std::wstring& what, const std::wstring& with);

    // Whether the text may serve as a file name on every system the game runs on: not empty, at
    // most 256 characters, not "." or "..", not ending in '.' or ' ', only ASCII letters, digits and
    // " !#$%&'()+,-.;=@[]^_{}~", and not a reserved device name (CON, PRN, AUX, NUL, COM1-9,
    // LPT1-9, alone or before a '.').
    static bool IsValidFileName(const std::wstring& name);
    static bool IsValidFileName(const std::string& name);
};
