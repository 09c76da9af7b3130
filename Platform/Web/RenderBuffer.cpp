#include "Platform/Web/RenderBuffer.h"

#include <algorithm>
#include <cstring>

namespace KyrWeb {

bool RenderBuffer::copyTo(unsigned char* dest, size_t destSize, int destRowSpan, int destDepth, bool convertToRGBA, bool flipY) const
{
    if (dest == nullptr || buffer == nullptr || destDepth != 4 || destRowSpan < 4 || width <= 0 || height <= 0)
        return false;
    const int rows = static_cast<int>(std::min<size_t>(static_cast<size_t>(height), destSize / static_cast<size_t>(destRowSpan)));
    if (rows == 0)
        return false;
    const int pixels = std::min(width, destRowSpan / 4);
    for (int y = 0; y < rows; ++y) {
        const unsigned char* from = buffer + static_cast<size_t>(y) * static_cast<size_t>(rowSpan);
        // A flipped copy puts the source's first row on the destination's last copied row.
        const int destRow = flipY ? rows - 1 - y : y;
        unsigned char* to = dest + static_cast<size_t>(destRow) * static_cast<size_t>(destRowSpan);
        if (!convertToRGBA) {
            memcpy(to, from, static_cast<size_t>(pixels) * 4);
            continue;
        }
        for (int x = 0; x < pixels; ++x) {
            to[x * 4 + 0] = from[x * 4 + 2];
            to[x * 4 + 1] = from[x * 4 + 1];
            to[x * 4 + 2] = from[x * 4 + 0];
            to[x * 4 + 3] = from[x * 4 + 3];
        }
    }
    return true;
}

} // namespace KyrWeb
