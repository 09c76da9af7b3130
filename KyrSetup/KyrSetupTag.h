#pragma once
// The tag that the installer carries at the end of its own file. The last 72 bytes of the file:
//
//   offset  size  content
//   0       1     marker 0x4B ('K'); any other byte: the file carries no tag
//   1       7     not read
//   8       64    the tag bytes
//
// Pure file reading; any thread may call it.

#include <string>

// Reads the tag of the file at path (UTF-8) as 128 upper-case hexadecimal characters, two a byte
// in file order. False, with hexTag untouched, when the file cannot be opened, is not a regular
// file, is shorter than 72 bytes, cannot be read, or lacks the marker.
bool KyrSetupReadTag(const std::string& path, std::string& hexTag);
