#pragma once
// Text helpers of the installer library: the exact conversion of UTF-16 text into a named charset
// (over the C library's iconv, so that any charset it knows can be asked for) and the charset of
// the user's locale. The library links nothing of the system beyond the registry store, so these
// are its own. Pure functions; any thread may call them.

#include <cstddef>
#include <string>

// The number of code units before the first zero unit; 0 for a null text.
size_t KyrSetupTextLength(const char16_t* text);

// Converts count UTF-16 code units into the charset. False when the charset is unknown, or when a
// unit is an unpaired surrogate or a character the charset cannot hold exactly: nothing is
// approximated or replaced. out, when not null, receives the converted bytes.
bool KyrSetupConvert(const char16_t* units, size_t count, const char* charset, std::string* out);

// The charset of the locale that the user's environment names (LC_ALL, LC_CTYPE, LANG): the
// system's charset, whatever locale the calling process has chosen for itself. When the named
// locale is not installed, the charset of the process's current locale.
std::string KyrSetupLocaleCharset();
