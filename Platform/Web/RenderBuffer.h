#pragma once
// RenderBuffer: a view's pixels as render() hands them out, 4 bytes a pixel in the order blue,
// green, red, alpha. It borrows the view's memory: valid until the view's next render or destroy.

#include <cstddef>

namespace KyrWeb {

class RenderBuffer
{
public:
    RenderBuffer() = default;
    RenderBuffer(const unsigned char* buffer, int width, int height, int rowSpan)
        : buffer(buffer), width(width), height(height), rowSpan(rowSpan)
    {
    }

    // Copies the pixels into dest, a buffer of destSize bytes whose rows are destRowSpan bytes apart.
    // Only what fits is copied: as many rows as dest holds and as many pixels of each row as its row
    // span holds. destDepth must be 4; convertToRGBA swaps blue and red, flipY writes the rows bottom
    // up. False (nothing copied) for a null or too small destination or another depth.
    bool copyTo(unsigned char* dest, size_t destSize, int destRowSpan, int destDepth, bool convertToRGBA, bool flipY) const;

    const unsigned char* buffer = nullptr;
    int width = 0;
    int height = 0;
    int rowSpan = 0;
};

} // namespace KyrWeb
