#pragma once
// An engine over the real update storage (its own state handlers block), a build of the launcher's
// files (application 4) and the game's (application 3), and helpers that run the file check, a
// simulated download (every missing block delivered whole, as a peer does), the replacement and the
// clean-up on the test's thread against the test's root folder, and that read the folder back.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientHandlerCheckFiles.h"
#include "KyrUc/Client/CKyrUpdClientHandlerDeleteUnknownFiles.h"
#include "KyrUc/Client/CKyrUpdClientHandlerReplaceFiles.h"
#include "KyrUc/Client/Storage/CKyrUpdClientStorage.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/KyrUc/Client/Storage/KyrStorageTestUtil.h"

namespace KyrFilesTest {

constexpr int kUpdaterApp = 4;
constexpr int kGameApp = 3;
constexpr int kBlock = 64;
constexpr int kUnit = 16;

struct SBuildFile
{
    int app;
    std::string path; // as the build spells it, '\' between folders
    std::vector<char> content;
};

inline std::vector<char> Bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }
inline std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The real storage in place of the double.
class CStorageParts : public KyrUpdTest::CFakeParts
{
public:
    std::unique_ptr<IKyrUpdClientStorage> CreateStorage() override
    {
        auto storage = std::make_unique<CKyrUpdClientStorage>();
        m_real = storage.get();
        return storage;
    }
    CKyrUpdClientStorage* m_real = nullptr;
};

class CKyrFilesTest : public testing::Test
{
protected:
    using E = CKyrUpdClientEngine;

    ~CKyrFilesTest() override { StopEngine(); }

    void SetBuild(const std::vector<SBuildFile>& files, const std::vector<std::wstring>& keptFiles = {},
                  const std::vector<std::wstring>& keptFolders = {})
    {
        m_files = files;
        m_build = new CKyrBuildInfo();
        m_build->m_hashedBlockSize = kBlock;
        m_build->m_transferUnitSize = kUnit;
        m_build->m_keptFiles.assign(keptFiles.begin(), keptFiles.end());
        m_build->m_keptFolders.assign(keptFolders.begin(), keptFolders.end());
        m_blockData.clear();
        for (const SBuildFile& file : files) {
            std::vector<char> hashes;
            ASSERT_TRUE(m_build->HashBlocks(file.content.data(), static_cast<int64_t>(file.content.size()), hashes));
            ASSERT_TRUE(m_build->AddApp(file.app)->AddFile(new CKyrBuildInfoUpdatingFile(
                KyrUtf8ToWide(file.path), static_cast<int64_t>(file.content.size()), hashes)));
            for (size_t offset = 0; offset < file.content.size(); offset += kBlock) {
                std::vector<char> hash(hashes.begin() + static_cast<long>(offset / kBlock * 20),
                                       hashes.begin() + static_cast<long>(offset / kBlock * 20 + 20));
                size_t end = std::min(file.content.size(), offset + kBlock);
                m_blockData[hash].assign(file.content.begin() + static_cast<long>(offset),
                                         file.content.begin() + static_cast<long>(end));
            }
        }
    }

    // A fresh engine whose storage holds the build as the update server's answer.
    void StartEngine()
    {
        StopEngine();
        m_script = std::make_unique<KyrUpdTest::CScript>();
        auto parts = std::make_unique<CStorageParts>();
        CStorageParts* raw = parts.get();
        m_engine = new E(std::move(parts));
        m_storage = raw->m_real;
        SKyrUpdClientEngineParams params = KyrUpdTest::ScriptedParams(*m_script);
        params.m_updaterAppId = kUpdaterApp;
        params.m_appIds = {kGameApp};
        params.m_debugDisableFileOperations = m_disableFileOperations;
        params.m_pathCurrentLog = m_currentLog;
        ASSERT_TRUE(m_engine->StartUpdate(params));
        ASSERT_TRUE(m_script->WaitFor(m_script->m_entered, E::LOADING_BUILD_INFO, 1));
        m_storage->SetDownloadedBuildInfo(m_build, false);
    }
    void StopEngine()
    {
        if (m_engine)
            m_engine->Shutdown();
        m_engine = nullptr;
        m_storage = nullptr;
    }

    void Run(CKyrUpdClientHandler& handler)
    {
        handler.m_engine = m_engine.Get();
        handler.Execute(m_threadStop.Get());
    }
    void Check(bool updater)
    {
        CKyrSmartPtr<CKyrUpdClientHandlerCheckFiles> handler(new CKyrUpdClientHandlerCheckFiles(updater));
        Run(*handler);
    }
    void Replace(bool updater)
    {
        CKyrSmartPtr<CKyrUpdClientHandlerReplaceFiles> handler(new CKyrUpdClientHandlerReplaceFiles(updater));
        Run(*handler);
    }
    void CleanUp()
    {
        CKyrSmartPtr<CKyrUpdClientHandlerDeleteUnknownFiles> handler(new CKyrUpdClientHandlerDeleteUnknownFiles());
        Run(*handler);
    }
    // Every missing block arrives whole.
    void Download()
    {
        std::vector<std::vector<char>> hashes;
        m_storage->VisitBlocks([&](CKyrUpdClientStorage::EContainer container, int, const auto& block) {
            std::vector<char> hash;
            if (container != CKyrUpdClientStorage::BLOCKS_PRESENT && block->GetHashAndSize(*m_build, &hash, nullptr))
                hashes.push_back(hash);
        });
        for (const std::vector<char>& hash : hashes)
            EXPECT_TRUE(m_storage->P2pSaveBlock(hash, m_blockData.at(hash)));
        EXPECT_EQ(m_storage->GetNumberOfMissingBlocks(), 0);
    }
    // The whole run on disk: the launcher's part, then the game's, then the clean-up.
    void Update()
    {
        for (bool updater : {true, false}) {
            Check(updater);
            Download();
            Replace(updater);
        }
        CleanUp();
    }

    // Missing blocks per file (relative path as the build spells it), after a check.
    std::map<std::string, int> MissingBlocks()
    {
        std::map<std::string, int> missing;
        m_storage->VisitBlocks([&](CKyrUpdClientStorage::EContainer container, int, const auto& block) {
            if (container != CKyrUpdClientStorage::BLOCKS_PRESENT)
                ++missing[KyrWideToUtf8(block->GetFile()->m_path)];
        });
        return missing;
    }
    std::set<std::string> ChangedFiles(bool updater)
    {
        CKyrBuildInfo::TFileList files;
        m_storage->GetChangedFiles(updater, files);
        std::set<std::string> paths;
        for (const auto& file : files)
            paths.insert(KyrWideToUtf8(file->m_path));
        return paths;
    }

    // -1 when no error was recorded.
    int Error() { return m_engine->IsErrorDetected() ? m_engine->GetError() : -1; }

    static std::string Root() { return KyrTestEnv().RootFolderPath(); }
    static std::string Native(const std::string& relative)
    {
        std::string path = relative;
        for (char& c : path) {
            if (c == '\\')
                c = '/';
        }
        return path;
    }
    static bool Exists(const std::string& relative)
    {
        struct stat st;
        return lstat(RootPath(relative).c_str(), &st) == 0;
    }
    static mode_t Mode(const std::string& relative)
    {
        struct stat st;
        return lstat(RootPath(relative).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // A file's content in a form that a failed comparison can print: its length and a digest.
    static std::string Digest(const std::string& bytes)
    {
        char text[64];
        snprintf(text, sizeof(text), "%zu bytes #%016zx", bytes.size(), std::hash<std::string>()(bytes));
        return text;
    }

    // What a folder holds: files by Digest, links by their target, folders as "<folder>".
    static std::map<std::string, std::string> ReadFolder(const std::string& folder)
    {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            std::string relative = fs::relative(entry.path(), folder).string();
            if (entry.is_symlink())
                out[relative] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_directory())
                out[relative] = "<folder>";
            else {
                std::ifstream in(entry.path(), std::ios::binary);
                out[relative] = Digest(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
            }
        }
        return out;
    }
    // The build's files with their folders, plus the extra entries (files given by content).
    std::map<std::string, std::string> BuildFolder(const std::map<std::string, std::string>& extra = {})
    {
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : extra)
            out[path] = content == "<folder>" ? content : Digest(content);
        for (const SBuildFile& file : m_files) {
            std::string path = Native(file.path);
            out[path] = Digest(Text(file.content));
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                out[path.substr(0, slash)] = "<folder>";
        }
        return out;
    }

    // Set before StartEngine.
    bool m_disableFileOperations = false;
    std::wstring m_currentLog;

    std::vector<SBuildFile> m_files;
    CKyrSmartPtr<CKyrBuildInfo> m_build;
    std::map<std::vector<char>, std::vector<char>> m_blockData;
    std::unique_ptr<KyrUpdTest::CScript> m_script; // outlives the engine, whose handlers use it
    CKyrSmartPtr<E> m_engine;
    CKyrUpdClientStorage* m_storage = nullptr;
    CKyrSmartPtr<CKyrMtEvent> m_threadStop{new CKyrMtEvent(true)};
};

} // namespace KyrFilesTest
