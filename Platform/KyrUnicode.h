#pragma once
// Unicode conversions shared by every layer: UTF-8 and UTF-16 (as code units or as little-endian
// bytes) to and from wide text (std::wstring, one UTF-32 code point per wchar_t on this platform).
// Wide text that leaves the process (wire, pipes, files, registry, hashes) is UTF-16LE; these are the
// one place that produces and reads it. Pure functions; any thread may call them.
//
// Invalid input never fails a conversion: a malformed UTF-8 sequence, a value above U+10FFFF or a
// surrogate where UTF-8 is written becomes U+FFFD. UTF-16 conversions keep a lone surrogate as it is,
// so UTF-16 that went through wide text comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One code point of UTF-8 at text[i] (i < length); advances i. A malformed sequence yields U+FFFD and
// consumes one byte, so every byte is accounted for.
char32_t KyrDecodeUtf8Char(const unsigned char* text, size_t length, size_t& i);
void KyrAppendUtf8Char(std::string& out, char32_t codePoint);

std::wstring KyrUtf8ToWide(const char* text, size_t length);
std::wstring KyrUtf8ToWide(const std::string& text);
std::string KyrWideToUtf8(const std::wstring& text);

// Wide text as UTF-16 code units: code points above U+FFFF become surrogate pairs.
std::u16string KyrWideToUtf16(const std::wstring& text);
// Surrogate pairs are joined into one code point.
std::wstring KyrUtf16ToWide(const char16_t* units, size_t count);
std::wstring KyrUtf16ToWide(const std::u16string& units);

// The number of UTF-16 code units of the wide text (how the wire counts it).
size_t KyrUtf16Length(const std::wstring& text);

// Writes the text as UTF-16LE into out, which holds 2 x KyrUtf16Length(text) bytes.
void KyrEncodeUtf16Le(const std::wstring& text, unsigned char* out);
// Reads units UTF-16LE code units into text (its storage is reused).
void KyrDecodeUtf16Le(const unsigned char* data, size_t units, std::wstring& text);

// UTF-16LE bytes, without terminator.
std::vector<unsigned char> KyrWideToUtf16Le(const std::wstring& text);
// Appends the UTF-16LE bytes of the text to out.
void KyrAppendUtf16Le(std::vector<unsigned char>& out, const std::wstring& text);
// Reads UTF-16LE bytes; a last odd byte cannot form a unit and becomes U+FFFD.
std::wstring KyrUtf16LeToWide(const void* bytes, size_t byteCount);

// A code point folded for case-insensitive comparison: capital letters of ASCII, Latin-1, Greek and
// Cyrillic become small; every other code point stays as it is.
char32_t KyrFoldCase(char32_t codePoint);
