#pragma once
// CKyrBuildInfoUpdatingFile: one file of a build: its path relative to the install folder ('\' as
// separator, checked so that it cannot leave the folder), its length and the SHA-1 of each of its
// blocks. Filled once while the build information is read (or built by a publisher), then shared
// read-only through CKyrSmartPtr by the build information, the file check, the storage and the
// missing blocks; any thread may read it after that.

#include <cstdint>
#include <string>
#include <vector>

#include "Utils/CKyrRefTarget.h"

class CKyrBuildInfoSerializer;

class CKyrBuildInfoUpdatingFile : public CKyrRefTarget
{
public:
    CKyrBuildInfoUpdatingFile() = default;
    CKyrBuildInfoUpdatingFile(const std::wstring& path, int64_t size, std::vector<char> hashes);

    // Reads or writes the entry: path (UTF-8 string), size (packed 64-bit), then the block hashes as
    // raw bytes, as many as the size and the block size of the build information (the serializer's
    // context object) call for. Reading refuses a bad path, a negative size and a hash table that
    // does not fit in an int or in the bytes left, each with a log line, before allocating it.
    bool Serialize(CKyrBuildInfoSerializer& serializer);

    // Set while reading or building; read-only afterwards.
    std::wstring m_path;
    int64_t m_size = 0;
    // 20 bytes per block; the hash of block i at offset 20 x i.
    std::vector<char> m_hashes;
};
