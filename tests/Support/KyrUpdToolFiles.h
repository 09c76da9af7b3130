#pragma once
// Shared by the update server program, the launcher tests and the update benchmark: a generated
// build (deterministic content) that carries the launcher, the launcher's files (the program, its
// settings file and its language workbook) copied into a folder, the login page's reply text for a
// test server, and the comparison of an install folder with a build. Plain functions; any thread,
// one call at a time per folder.
//
// The program's and the fixture's paths come from the build (KYR_START_PROGRAM,
// KYR_LAUNCHER_FIXTURE_DIR, set for every user of the test update server library).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestUpdateServer.h"

// The launcher's own file in a generated build.
#define KYR_UPD_TOOL_LAUNCHER_FILE "KyrTools/Launcher.bin"
// The launcher's files, relative to the install folder.
#define KYR_UPD_TOOL_START_FILE "start"
#define KYR_UPD_TOOL_SETTINGS_FILE "start.xml"
#define KYR_UPD_TOOL_WORKBOOK_FILE "KyrTools/Launcher/localized/text_resources.xml"

inline std::vector<std::string> KyrUpdToolLauncherFiles()
{
    return {KYR_UPD_TOOL_START_FILE, KYR_UPD_TOOL_SETTINGS_FILE, KYR_UPD_TOOL_WORKBOOK_FILE};
}

// The settings file's text with the named records' values replaced (XML-escaped); false when a name is
// not a record of the text.
inline bool KyrUpdToolSetRecords(std::string& text, const std::map<std::string, std::string>& values)
{
    for (const auto& [name, value] : values) {
        const std::string head = "<record name=\"" + name + "\" value=\"";
        const size_t at = text.find(head);
        const size_t end = at == std::string::npos ? at : text.find('"', at + head.size());
        if (end == std::string::npos)
            return false;
        std::string escaped;
        for (char c : value) {
            switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
            }
        }
        text.replace(at + head.size(), end - at - head.size(), escaped);
    }
    return true;
}

// Writes the launcher's settings file to the path, with the given records' values (see
// KyrUpdToolSetRecords), and its workbook where that settings file names it (below the same folder).
inline bool KyrUpdToolWriteLauncherSettings(const std::string& settingsPath,
                                            const std::map<std::string, std::string>& values = {})
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(settingsPath).parent_path();
    std::error_code error;
    fs::create_directories(folder / fs::path(KYR_UPD_TOOL_WORKBOOK_FILE).parent_path(), error);
    std::ifstream in(fs::path(KYR_LAUNCHER_FIXTURE_DIR) / KYR_UPD_TOOL_SETTINGS_FILE, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || text.empty() || !KyrUpdToolSetRecords(text, values) ||
        !(std::ofstream(settingsPath, std::ios::binary | std::ios::trunc) << text))
        return false;
    return fs::copy_file(fs::path(KYR_LAUNCHER_FIXTURE_DIR) / KYR_UPD_TOOL_WORKBOOK_FILE,
                         folder / KYR_UPD_TOOL_WORKBOOK_FILE, fs::copy_options::overwrite_existing, error);
}

// The launcher's local pages (shown while the web pages load and when they fail), relative to the
// install folder; the build puts them beside the program.
inline std::vector<std::string> KyrUpdToolLocalPages()
{
    return {"KyrTools/Launcher/default.html", "KyrTools/Launcher/trouble.html"};
}

inline bool KyrUpdToolWriteLocalPages(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (const std::string& page : KyrUpdToolLocalPages()) {
        fs::create_directories((fs::path(folder) / page).parent_path(), error);
        if (!fs::copy_file(fs::path(KYR_START_PROGRAM).parent_path() / page, fs::path(folder) / page,
                           fs::copy_options::overwrite_existing, error))
            return false;
    }
    return true;
}

// Copies the launcher's files into the folder.
inline bool KyrUpdToolCopyLauncher(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(folder, error);
    return KyrUpdToolWriteLauncherSettings(folder + "/" KYR_UPD_TOOL_SETTINGS_FILE) &&
           fs::copy_file(KYR_START_PROGRAM, folder + "/" KYR_UPD_TOOL_START_FILE, fs::copy_options::overwrite_existing,
                         error);
}

// Publishes the launcher's files as the launcher's own part and spares the player's folder "USER"
// (profiles the launcher writes) from the clean-up.
inline void KyrUpdToolLauncherCfg(SKyrTestPublishCfg& cfg)
{
    for (const std::string& file : KyrUpdToolLauncherFiles())
        cfg.m_updaterFiles.push_back(file);
    cfg.m_keptFolders.push_back(L"USER");
}

// The game client paths of the fixture's settings file, relative to the install folder.
inline std::vector<std::string> KyrUpdToolGameClientFiles()
{
    return {"Bin32/EmberfallGame.exe", "Bin64/EmberfallGame.exe"};
}

// Puts a game into the folder (at both paths) that leaves at once, so that a launcher that plays
// after its update finds a program to start; the launcher's waits end with it.
inline bool KyrUpdToolWriteGameStandIn(const std::string& folder)
{
    namespace fs = std::filesystem;
    for (const std::string& relative : KyrUpdToolGameClientFiles()) {
        const fs::path path = fs::path(folder) / relative;
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (!(std::ofstream(path, std::ios::trunc) << "#!/bin/sh\nexit 0\n"))
            return false;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
    }
    return true;
}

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

// A build of about totalBytes: the launcher's files (KyrUpdToolCopyLauncher) and its own file, the redistributable installer (a script that
// reports success, mode 0755), a small text file, a file of equal (zero) blocks, and packs of at most 64 MiB
// for the rest.
inline bool KyrUpdToolGenerateBuild(const std::string& folder, int64_t totalBytes)
{
    namespace fs = std::filesystem;
    const fs::path root(folder);
    if (!KyrUpdToolWriteGenerated(root / KYR_UPD_TOOL_LAUNCHER_FILE, 200 * 1024 + 17, 1) ||
        !KyrUpdToolWriteGenerated(root / "readme.txt", 321, 2) || !KyrUpdToolCopyLauncher(folder) ||
        !KyrUpdToolWriteGameStandIn(folder))
        return false;
    std::error_code error;
    fs::create_directories(root / "KyrTools" / "Bin32", error);
    const fs::path installer = root / "KyrTools" / "Bin32" / "KyrUcAdm.exe";
    if (!(std::ofstream(installer, std::ios::trunc) << "#!/bin/sh\nexit 0\n"))
        return false;
    // A program, so that a copy of the build into a launcher's folder runs as it is.
    fs::permissions(installer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec, error);
    if (error)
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

// The session of the server program's login reply.
constexpr int64_t KYR_UPD_TOOL_SESSION_ID = 1001;

// The login page's reply for the server: status 0, the session, the server's address, its public
// key (none when the build information is unsigned) and the game-master IV and key, as the
// hexadecimal text that the launcher reads from KYR_UC_LOGIN_REPLY.
// The same reply naming any host, port (as written) and public key.
inline std::string KyrUpdToolLoginReplyFor(const std::string& host, const std::string& port,
                                           const std::vector<char>& publicKey, int64_t sessionId)
{
    // The launcher reads upper-case digits.
    auto hex = [](const auto& bytes) {
        return CKyrStrConversion::BinToHex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    };
    const std::string text = "0&" + std::to_string(sessionId) + "&" + host + "&" + port + "&" + hex(publicKey) + "&" +
                             hex(std::vector<char>(16, '\x01')) + "&" + hex(std::vector<char>(16, '\x02')) + "&";
    return hex(text);
}

inline std::string KyrUpdToolLoginReply(const CKyrTestUpdateServer& server, const SKyrTestPublishCfg& cfg,
                                        int64_t sessionId)
{
    return KyrUpdToolLoginReplyFor("127.0.0.1", std::to_string(server.GetPort()),
                                   cfg.m_signed ? server.GetPublicKey() : std::vector<char>(), sessionId);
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
