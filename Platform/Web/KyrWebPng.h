#pragma once
// Decoding of the browser's PNG frames into 4-byte pixels (blue, green, red, alpha). Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decodes the PNG bytes; false for data that is not a PNG or larger than maxWidth x maxHeight (checked
// from its header, before anything is allocated for the pixels).
bool KyrWebDecodePng(const uint8_t* data, size_t size, std::vector<uint8_t>& bgra, int& width, int& height, int maxWidth = 16384,
                     int maxHeight = 16384);
// Encodes 4-byte pixels (blue, green, red, alpha) as a PNG file (screenshots of tests and tools).
bool KyrWebWritePng(const std::string& path, const uint8_t* bgra, int width, int height, int rowSpan);
// Decodes base64 text (the protocol's binary data); false on a character outside the alphabet.
bool KyrWebDecodeBase64(const std::string& text, std::vector<uint8_t>& bytes);
