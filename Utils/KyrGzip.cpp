/*
 * Compresses a buffer with a single deflate call and frames the result by hand. The work happens
 * in a local buffer laid out as header, deflate data and trailer, and the caller's vector is
 * touched only by the final swap, so each earlier return leaves it as it was.
 */
#include "Utils/KyrGzip.h"

#include <cstdint>
#include <limits>
#include <zlib.h>

namespace {

constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

void PutLittleEndian32(char* out, uint32_t value)
{
    // Lowest byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

bool KyrGzipCompress(const std::vector<char>& input, std::vector<char>& output)
{
    if (input.empty() || input.size() > std::numeric_limits<uInt>::max())
        return false;
    const Bytef* data = reinterpret_cast<const Bytef*>(input.data());
    uInt length = static_cast<uInt>(input.size());
    uLong crc = crc32(0L, data, length);

    z_stream stream{};
    // Negative window bits make zlib emit raw deflate; otherwise its own wrapper would sit between
    // our header and the data.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Room for the worst case lets one Z_FINISH call reach Z_STREAM_END, so no output loop is
    // needed.
    uLong capacity = deflateBound(&stream, length) + 256;
    if (capacity > std::numeric_limits<uInt>::max()) {
        deflateEnd(&stream);
        return false;
    }
    std::vector<char> buffer(kHeaderSize + capacity + kTrailerSize);
    static const unsigned char kHeader[kHeaderSize] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11};
    for (size_t i = 0; i < kHeaderSize; ++i)
        buffer[i] = static_cast<char>(kHeader[i]);

    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data() + kHeaderSize);
    stream.avail_out = static_cast<uInt>(capacity);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        deflateEnd(&stream);
        return false;
    }
    size_t compressed = stream.total_out;
    if (deflateEnd(&stream) != Z_OK)
        return false;

    PutLittleEndian32(buffer.data() + kHeaderSize + compressed, static_cast<uint32_t>(crc));
    PutLittleEndian32(buffer.data() + kHeaderSize + compressed + 4, length);
    buffer.resize(kHeaderSize + compressed + kTrailerSize);
    output.swap(buffer);
    return true;
}
