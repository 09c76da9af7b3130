#pragma once
// Text helpers of the registry store (internal to Platform/Registry): the conversions between the
// stored UTF-16 code units and the callers' UTF-8 or wchar_t text, and the letter-case folding of
// key and value names. Kept here so the store needs nothing else of the system. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-8 bytes to UTF-16 code units; a malformed sequence becomes U+FFFD, a zero byte a zero unit.
std::u16string KyrRegUtf8ToUtf16(const char* bytes, size_t length);
// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD, a zero unit a zero byte.
std::string KyrRegUtf16ToUtf8(const std::u16string& units);
// Wide characters to UTF-16 (pairs above U+FFFF; an invalid code point becomes U+FFFD) and back
// (pairs joined; a lone surrogate becomes U+FFFD).
std::u16string KyrRegWideToUtf16(const wchar_t* text, size_t length);
std::wstring KyrRegUtf16ToWide(const std::u16string& units);

// The UTF-16LE bytes of code units, and the code units of UTF-16LE bytes (an odd last byte is
// dropped: it cannot form a unit).
std::string KyrRegUnitsToBytes(const std::u16string& units);
std::u16string KyrRegBytesToUnits(const std::string& bytes);

// A name folded for case-insensitive comparison: letters of ASCII, Latin-1, Greek and Cyrillic are
// lowered; any other byte stays as it is, so two names compare equal exactly when their folds do.
std::string KyrRegFoldName(const std::string& name);
