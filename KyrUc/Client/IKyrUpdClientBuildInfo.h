#pragma once
// IKyrUpdClientBuildInfo: what the engine's handlers need of a build-information object: load the
// install folder's "KyrTools\KyrBuildInfo.dat", plain or with its signature verified, and give the
// hash of the loaded bytes that DownloadInfo sends to the update server. The build-information
// class implements it; the engine only carries the object from the loader to the storage.
// Filled once on the thread that loads it, read-only afterwards; shared by reference count.

#include <vector>

#include "Utils/CKyrRefTarget.h"

class IKyrUpdClientBuildInfo : public CKyrRefTarget
{
public:
    // Loads and parses the local file without verification; false for a missing or invalid file.
    virtual bool Load() = 0;
    // Loads, parses and verifies the signature with the public-key blob.
    virtual bool LoadSigned(const std::vector<char>& publicKey) = 0;
    // The 20-byte hash of the parsed bytes; false when the object was not filled from bytes.
    virtual bool GetHash(std::vector<char>& hash) = 0;
};
