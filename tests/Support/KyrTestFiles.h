#pragma once
// Reading and writing whole files of the test's private folder, byte for byte.

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"

inline std::string KyrTestPath(const std::string& name) { return KyrTestEnv().RootFolderPath() + "/" + name; }

inline std::wstring KyrTestWPath(const std::string& name) { return KyrUtf8ToWide(KyrTestPath(name)); }

inline void KyrTestWriteFile(const std::string& name, const std::string& bytes)
{
    std::ofstream(KyrTestPath(name), std::ios::binary) << bytes;
}

inline std::string KyrTestReadFile(const std::string& name)
{
    std::ifstream in(KyrTestPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the name exists, without following a final symbolic link.
inline bool KyrTestExists(const std::string& name)
{
    struct stat st;
    return lstat(KyrTestPath(name).c_str(), &st) == 0;
}
