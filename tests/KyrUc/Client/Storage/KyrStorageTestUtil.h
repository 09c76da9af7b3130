#pragma once
// Helpers of the build-information and storage tests: file contents made from a seed, builds made
// from such contents, and direct access to files under the test's root folder (not through the code
// under test).

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"

// size bytes that differ for different seeds.
inline std::vector<char> Content(size_t size, uint32_t seed)
{
    std::vector<char> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

struct STestFile
{
    std::wstring path;
    std::vector<char> content;
};

// A build of one application (id 3) holding the files.
inline CKyrSmartPtr<CKyrBuildInfo> MakeBuild(int blockSize, int unitSize, const std::vector<STestFile>& files,
                                             int appId = 3)
{
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    build->m_hashedBlockSize = blockSize;
    build->m_transferUnitSize = unitSize;
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> app = build->AddApp(appId);
    for (const STestFile& file : files) {
        std::vector<char> hashes;
        EXPECT_TRUE(build->HashBlocks(file.content.data(), static_cast<int64_t>(file.content.size()), hashes));
        EXPECT_TRUE(app->AddFile(new CKyrBuildInfoUpdatingFile(file.path, static_cast<int64_t>(file.content.size()), hashes)));
    }
    return build;
}

// Files under the root folder, by a relative path with '/' or '\'.
inline std::string RootPath(const std::string& relative)
{
    std::string path = KyrTestEnv().RootFolderPath() + "/" + relative;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

inline void WriteRootFile(const std::string& relative, const std::vector<char>& bytes)
{
    std::string path = RootPath(relative);
    for (size_t slash = path.find('/', KyrTestEnv().RootFolderPath().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0777);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<char> ReadRootFile(const std::string& relative)
{
    std::ifstream in(RootPath(relative), std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool RootFileExists(const std::string& relative)
{
    struct stat st;
    return stat(RootPath(relative).c_str(), &st) == 0;
}
