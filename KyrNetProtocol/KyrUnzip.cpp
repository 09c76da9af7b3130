#include "KyrNetProtocol/KyrUnzip.h"

#include <algorithm>
#include <zlib.h>

int KyrUncompressBounded(const void* src, int srcSize, int expectedSize, std::vector<char>& out)
{
    out.clear();
    if (src == nullptr || srcSize <= 0 || expectedSize <= 0)
        return Z_BUF_ERROR;
    z_stream stream = {};
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    stream.avail_in = static_cast<uInt>(srcSize);
    if (inflateInit(&stream) != Z_OK)
        return Z_MEM_ERROR;
    // Start from a size the input can plausibly yield and grow by doubling up to the announced size.
    size_t capacity = std::min<size_t>(static_cast<size_t>(expectedSize),
                                       std::max<size_t>(size_t(64) * 1024, size_t(srcSize) * 4));
    int result = Z_OK;
    for (;;) {
        out.resize(capacity);
        stream.next_out = reinterpret_cast<Bytef*>(out.data()) + stream.total_out;
        stream.avail_out = static_cast<uInt>(capacity - stream.total_out);
        result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            result = Z_OK;
            break;
        }
        if (result == Z_NEED_DICT) {
            result = Z_DATA_ERROR;
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            break;
        if (stream.avail_out == 0) {
            if (capacity == static_cast<size_t>(expectedSize)) {
                // The stream goes on past the announced size.
                result = Z_BUF_ERROR;
                break;
            }
            capacity = std::min<size_t>(static_cast<size_t>(expectedSize), capacity * 2);
            continue;
        }
        // Output space is left, so the input ran out before the stream ended.
        result = Z_DATA_ERROR;
        break;
    }
    out.resize(result == Z_OK ? stream.total_out : 0);
    inflateEnd(&stream);
    return result;
}
