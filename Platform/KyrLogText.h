#pragma once
// KyrLogText: how a text that the program did not choose itself (a page's address or message, a
// peer's or a server's text, a setting, a registry value, a file name from the install folder) goes
// into a log line. Every such argument of a log line passes through it, so that no sender makes a
// line longer than its bound or forges a line of its own. Pure functions; any thread may call them.
//
// The text as it is logged: control characters (below U+0020 and U+007F) written as "\xNN", malformed
// UTF-8 as U+FFFD, at most maxBytes of the result (cut at the start of a character), and when it
// was cut, "... (N bytes)" with N the whole text's length in bytes of UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

// The bounds of the kinds of text, in bytes of UTF-8.
constexpr size_t KYR_LOG_NAME_BYTES = 64;      // a name: an object, a callback, a setting's value
constexpr size_t KYR_LOG_ADDRESS_BYTES = 256;  // an address, an origin, a host
constexpr size_t KYR_LOG_PATH_BYTES = 512;     // a file's path
constexpr size_t KYR_LOG_MESSAGE_BYTES = 1024; // a message: console text, an error, a script, a reason

// Narrow text is UTF-8.
std::string KyrLogText(std::string_view text, size_t maxBytes);
// For a "%ls" argument; the bound counts the UTF-8 bytes of the text.
std::wstring KyrLogText(const std::wstring& text, size_t maxBytes);
