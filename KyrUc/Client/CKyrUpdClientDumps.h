#pragma once
// CKyrUpdClientDumps: the crash dumps and backed-up logs that the engine uploads after an update.
// This holds the single-file compression that the upload and the SendError handler share; the
// collection and upload of the two folders build on it.
// Static members; any thread.

#include <cstdint>
#include <string>
#include <vector>

class CKyrUpdClientDumps
{
public:
    // The whole file as one gzip member. False (with a log line) when the file cannot be opened or
    // read, is empty or larger than maxSize, or cannot be compressed.
    static bool CompressFile(const std::wstring& path, int64_t maxSize, std::vector<char>& zip);
};
