#pragma once
// UTF-16LE forms of wide text for the wire and database buffers: wide text is UTF-32 in memory here,
// and counted in UTF-16 units wherever it leaves the process. Unpaired surrogates pass through
// unchanged both ways so that text from a peer round-trips; values beyond U+10FFFF become U+FFFD.
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyr_utf16 {

// Number of UTF-16 units that the text takes.
size_t Length(const std::wstring& text);
// Writes the text as UTF-16LE into out, which holds 2 x Length(text) bytes.
void Encode(const std::wstring& text, uint8_t* out);
// Reads units UTF-16LE units.
std::wstring Decode(const uint8_t* data, size_t units);
// The same into text, reusing its storage.
void Decode(const uint8_t* data, size_t units, std::wstring& text);

} // namespace kyr_utf16
