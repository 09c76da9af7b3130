#pragma once
// A signed build information naming files of a folder as they are now, for tests of what the
// launcher starts as root: the files' paths ('\' separated as the build spells them), sizes and
// block hashes in one application, packed, signed with the key and read back as the launcher reads
// a build (its signature checked). Plain functions; any thread.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestRsaKey.h"

// Null when a file cannot be read or the build does not pack, sign or read back.
inline CKyrSmartPtr<CKyrBuildInfo> KyrTestSignedBuild(const std::string& folder, const std::vector<std::string>& files,
                                                      const CKyrTestRsaKey& key, int blockSize = 4096)
{
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    build->m_hashedBlockSize = blockSize;
    build->m_transferUnitSize = std::min(blockSize, 1024);
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> app = build->AddApp(3);
    for (std::string relative : files) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / relative, error))
            return nullptr;
        std::ifstream in(std::filesystem::path(folder) / relative, std::ios::binary);
        if (!in.is_open())
            return nullptr;
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<char> hashes;
        if (!build->HashBlocks(bytes.data(), static_cast<int64_t>(bytes.size()), hashes))
            return nullptr;
        std::replace(relative.begin(), relative.end(), '/', '\\');
        if (!app->AddFile(new CKyrBuildInfoUpdatingFile(CKyrStrConversion::Utf8ToWide(relative),
                                                        static_cast<int64_t>(bytes.size()), hashes)))
            return nullptr;
    }
    std::vector<char> image;
    if (!build->Pack(true, image) || !CKyrBuildInfo::AppendSignature(image, key.SignSha1(image.data(), image.size())))
        return nullptr;
    CKyrSmartPtr<CKyrBuildInfo> read = new CKyrBuildInfo();
    return read->UnpackSigned(image, key.PublicKeyBlob()) ? read : nullptr;
}
