/*
 * Checks KyrGzipCompress from two sides: a tiny input against exact bytes, and a large one by
 * decompressing it with zlib and comparing. Bytes builds the expected bytes, and Gunzip is the
 * independent decoder for the round trip. A refused empty input must leave the caller's buffer as
 * it was.
 */
#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

#include "Utils/KyrGzip.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

std::vector<char> Bytes(std::initializer_list<int> values)
{
    // Values come in as int because 0x8B in a braced list of char would be a narrowing error where
    // char is signed.
    std::vector<char> bytes;
    for (int value : values)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Decodes a gzip file with zlib's own reader, which checks the header, the CRC and the length.
bool Gunzip(const std::vector<char>& gz, std::vector<char>& out)
{
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only.
    if (inflateInit2(&stream, 16 + 15) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    out.clear();
    char chunk[65536];
    int result = Z_OK;
    // Input that is cut short ends the loop with Z_BUF_ERROR, since inflate can make no more
    // progress.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof(chunk);
        result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
    }
    // Bytes left over after the gzip trailer count as a failure too.
    bool wholeInput = stream.avail_in == 0;
    inflateEnd(&stream);
    return result == Z_STREAM_END && wholeInput;
}

TEST(KyrGzip, ThreeBytesGoldenFile)
{
    std::vector<char> output;
    ASSERT_TRUE(KyrGzipCompress({'a', 'b', 'c'}, output));
    EXPECT_EQ(output, Bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11,    // header, OS 11
                             0x4B, 0x4C, 0x4A, 0x06, 0x00,           // raw deflate of "abc"
                             0xC2, 0x41, 0x24, 0x35, 3, 0, 0, 0}));  // CRC-32, length
}

TEST(KyrGzip, EmptyInputIsRefusedAndOutputKept)
{
    std::vector<char> output = {'x'};
    EXPECT_FALSE(KyrGzipCompress({}, output));
    EXPECT_EQ(output, std::vector<char>{'x'});
}

TEST(KyrGzip, LargeLogRoundTrips)
{
    // Log-like text with random noise, 12 MiB: several deflate blocks, poorly and well compressible.
    std::mt19937 random(7);
    // The fixed seed gives the same input on each run.
    std::vector<char> input;
    while (input.size() < 12u * 1024 * 1024) {
        std::string line = "l[" + std::to_string(random() % 100000) + "] [SOCKET] Sent " +
                           std::to_string(random()) + " bytes [2021:03:05 09:07:02.005 KyrSocket.cpp(213)]\n";
        input.insert(input.end(), line.begin(), line.end());
        for (int i = 0; i < 16; ++i)
            input.push_back(static_cast<char>(random()));
    }
    std::vector<char> gz;
    ASSERT_TRUE(KyrGzipCompress(input, gz));
    EXPECT_LT(gz.size(), input.size());
    std::vector<char> back;
    ASSERT_TRUE(Gunzip(gz, back));
    EXPECT_TRUE(back == input);
}

} // namespace
