#pragma once
// KyrSetup: the library that the game's installer loads (libKyrSetup.so). It exports exactly these
// two functions; its only link with the launcher is the registry store, where it writes two values
// under the game's key that the launcher reads later:
//   HKEY_LOCAL_MACHINE "AdvTag"       the tag from the end of the installer's file, as 128
//                                     upper-case hexadecimal characters
//   HKEY_CURRENT_USER  "LanguageName" the language the user chose
// The key is never created: when the installer has not made it, the value is not written.
// Text arguments are UTF-16 code units ending in a zero unit. Nothing is reported: what cannot be
// done is skipped. Both functions may be called from any thread.

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#include <uchar.h>
#endif

// Stores the tag that the file carries in its last 72 bytes (when it carries one) and the language
// (when given). Either argument may be null; the two steps do not depend on each other.
void KyrSetupProc(const char16_t* filePath, const char16_t* language);

// Whether the installer may use the path: it converts exactly into the charset of the user's
// locale and holds neither ';' nor '%'. A null or empty path is not valid.
bool KyrIsPathValid(const char16_t* path);

#ifdef __cplusplus
}
#endif
