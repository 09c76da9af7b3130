#pragma once
// Shared by the update server program, the folder updater and the update benchmark: a generated
// build (deterministic content), the updater's settings file that the server program writes, and
// the comparison of an install folder with a build. Plain functions; any thread, one call at a time
// per folder.
//
// The settings file holds one "key=value" per line:
//   us_public_key=<hex of the PUBLICKEYBLOB>  (empty: build information is not checked)
//   updater_app=35
//   apps=4[,<id>...]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestUpdateServer.h"

// The launcher's own file in a generated build.
#define KYR_UPD_TOOL_LAUNCHER_FILE "KyrTools/Launcher.bin"

// Fills buffer with the deterministic bytes of a file (xorshift over the seed).
inline void KyrUpdToolFill(std::vector<char>& buffer, uint64_t& state)
{
    size_t i = 0;
    for (; i + 8 <= buffer.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int b = 0; b < 8; ++b)
            buffer[i + static_cast<size_t>(b)] = static_cast<char>(state >> (8 * b));
    }
    for (; i < buffer.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        buffer[i] = static_cast<char>(state);
    }
}

inline bool KyrUpdToolWriteGenerated(const std::filesystem::path& path, int64_t size, uint64_t seed, bool zeros = false)
{
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer;
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int64_t done = 0; out && done < size;) {
        buffer.assign(static_cast<size_t>(std::min<int64_t>(size - done, 1 << 20)), 0);
        if (!zeros)
            KyrUpdToolFill(buffer, state);
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        done += static_cast<int64_t>(buffer.size());
    }
    return static_cast<bool>(out);
}

// A build of about totalBytes: the launcher's file, the redistributable installer (a script that
// reports success), a small text file, a file of equal (zero) blocks, and packs of at most 64 MiB
// for the rest.
inline bool KyrUpdToolGenerateBuild(const std::string& folder, int64_t totalBytes)
{
    namespace fs = std::filesystem;
    const fs::path root(folder);
    if (!KyrUpdToolWriteGenerated(root / KYR_UPD_TOOL_LAUNCHER_FILE, 200 * 1024 + 17, 1) ||
        !KyrUpdToolWriteGenerated(root / "readme.txt", 321, 2))
        return false;
    std::error_code error;
    fs::create_directories(root / "KyrTools" / "Bin32", error);
    if (!(std::ofstream(root / "KyrTools" / "Bin32" / "KyrUcAdm.exe", std::ios::trunc) << "#!/bin/sh\nexit 0\n"))
        return false;
    int64_t rest = std::max<int64_t>(0, totalBytes - 200 * 1024);
    const int64_t zeros = std::min<int64_t>(rest, 1 << 20);
    if (zeros > 0 && !KyrUpdToolWriteGenerated(root / "Game" / "zeros.bin", zeros, 3, true))
        return false;
    rest -= zeros;
    for (int pack = 0; rest > 0; ++pack) {
        const int64_t size = std::min<int64_t>(rest, 64ll << 20);
        char name[32];
        snprintf(name, sizeof(name), "pack%02d.bin", pack);
        if (!KyrUpdToolWriteGenerated(root / "Game" / name, size - (pack % 3), 10 + static_cast<uint64_t>(pack)))
            return false;
        rest -= size;
    }
    return true;
}

inline std::string KyrUpdToolHex(const std::vector<char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        text += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        text += digits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

inline bool KyrUpdToolWriteSettings(const std::string& path, const std::vector<char>& publicKey,
                                    const SKyrTestPublishCfg& cfg)
{
    std::ofstream out(path, std::ios::trunc);
    out << "us_public_key=" << (cfg.m_signed ? KyrUpdToolHex(publicKey) : std::string()) << "\n";
    out << "updater_app=" << cfg.m_updaterAppId << "\n";
    out << "apps=";
    for (size_t i = 0; i < cfg.m_appIds.size(); ++i)
        out << (i > 0 ? "," : "") << cfg.m_appIds[i];
    out << "\n";
    return static_cast<bool>(out);
}

struct SKyrUpdToolSettings
{
    std::vector<char> m_publicKey;
    int m_updaterAppId = 35;
    std::vector<int> m_appIds;
};

inline bool KyrUpdToolReadSettings(const std::string& path, SKyrUpdToolSettings& settings)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "us_public_key") {
            settings.m_publicKey.clear();
            for (size_t i = 0; i + 1 < value.size(); i += 2)
                settings.m_publicKey.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
        } else if (key == "updater_app") {
            settings.m_updaterAppId = std::atoi(value.c_str());
        } else if (key == "apps") {
            std::stringstream ids(value);
            std::string id;
            settings.m_appIds.clear();
            while (std::getline(ids, id, ','))
                settings.m_appIds.push_back(std::atoi(id.c_str()));
        }
    }
    return true;
}

// Compares the folder with the build: every file of the build present with its size and the hash of
// every block, and no other file than those the build keeps, the build-information file and the
// given extra names (paths relative to the folder, '/' between folders). Each difference is one line
// in differences; true when there is none.
inline bool KyrUpdToolFolderEqualsBuild(const std::string& folder, CKyrBuildInfo& build,
                                        const std::vector<std::string>& extra, std::vector<std::string>& differences)
{
    namespace fs = std::filesystem;
    std::vector<int> ids;
    for (const auto& app : build.m_apps)
        ids.push_back(app->m_appId);
    CKyrBuildInfo::TFileList files;
    build.GetFilesOfApps(ids, files);
    std::set<std::string> known(extra.begin(), extra.end());
    known.insert("KyrTools/KyrBuildInfo.dat");
    std::vector<char> buffer;
    for (const auto& file : files) {
        std::string relative = CKyrStrConversion::WideToUtf8(file->m_path);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        known.insert(relative);
        const fs::path path = fs::path(folder) / relative;
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error || static_cast<int64_t>(size) != file->m_size) {
            differences.push_back("missing or of another size: " + relative);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        // A few blocks at a time: the check should not be what sets the updater's peak memory.
        const int64_t chunk = static_cast<int64_t>(build.m_hashedBlockSize) * 4;
        std::vector<char> hashes;
        for (int64_t offset = 0; in && offset < file->m_size; offset += chunk) {
            buffer.resize(static_cast<size_t>(std::min<int64_t>(chunk, file->m_size - offset)));
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            std::vector<char> part;
            build.HashBlocks(buffer.data(), static_cast<int64_t>(buffer.size()), part);
            hashes.insert(hashes.end(), part.begin(), part.end());
        }
        if (hashes != file->m_hashes)
            differences.push_back("content differs: " + relative);
    }
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        std::wstring wide = CKyrStrConversion::Utf8ToWide(relative);
        std::replace(wide.begin(), wide.end(), L'/', L'\\');
        bool kept = build.IsKeptFile(wide);
        for (size_t slash = wide.find(L'\\'); !kept && slash != std::wstring::npos; slash = wide.find(L'\\', slash + 1))
            kept = build.IsKeptFolder(wide.substr(0, slash));
        if (known.count(relative) == 0 && !kept)
            differences.push_back("not in the build: " + relative);
    }
    return differences.empty();
}
