#pragma once
// KyrGzipCompress: a whole buffer as one gzip member (RFC 1952) built in memory: a fixed 10-byte
// header (no name, no time, OS 11), zlib raw deflate at level 6, then the CRC-32 and the length.
// Used for rotated log files, and for the crash dumps and logs that are uploaded. Any thread.

#include <vector>

// False (output unchanged) for an empty input, an input of 4 GiB or more, or any zlib failure.
[[nodiscard]] bool KyrGzipCompress(const std::vector<char>& input, std::vector<char>& output);
