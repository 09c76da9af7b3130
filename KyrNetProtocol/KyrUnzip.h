#pragma once
// Inflation of zlib streams from the wire (zipped call batches, the update list) into a buffer that
// grows with what the stream really yields and never beyond the size the sender announced, so an
// announced size costs nothing until the data backs it. Pure function; any thread.

#include <vector>

// Inflates srcSize bytes of a zlib stream (the format of zlib's compress) into out, at most
// expectedSize bytes (> 0). Returns zlib's result as its uncompress would: Z_OK (0) with out holding
// what the stream gave (possibly fewer bytes than expected), Z_BUF_ERROR when the stream holds more
// than expectedSize, Z_DATA_ERROR for a corrupt or cut stream, Z_MEM_ERROR.
int KyrUncompressBounded(const void* src, int srcSize, int expectedSize, std::vector<char>& out);
