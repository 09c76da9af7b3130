#pragma once
// A whole update against the test update server over loopback: a build published from a folder
// beside the install folder, the engine with its production parts and handlers (logged in as a
// client of a game-master login, kind 3), the run awaited to its end, and the install folder compared
// byte for byte with the build.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "KyrUc/Client/CKyrUpdClientEngineParts.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrTestWait.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace KyrUpdScenario {

namespace fs = std::filesystem;
using E = CKyrUpdClientEngine;

inline std::vector<char> Content(size_t size, uint32_t seed)
{
    std::vector<char> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Text-like content that deflates well; every 64-byte stretch differs from the others.
inline std::vector<char> Compressible(size_t size, uint32_t seed)
{
    std::string text;
    for (size_t line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " of part " + std::to_string(seed) + " of the build\n";
    return std::vector<char>(text.begin(), text.begin() + static_cast<long>(size));
}

inline void WriteFile(const fs::path& path, const std::vector<char>& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<char> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file below the folder by its path relative to it, with its content, but the skipped
// files and what the skipped folders hold.
inline std::map<std::string, std::vector<char>> Tree(const fs::path& folder, const std::vector<std::string>& skip = {})
{
    std::map<std::string, std::vector<char>> tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        bool skipped = false;
        for (const std::string& prefix : skip) {
            skipped = skipped || (relative.compare(0, prefix.size(), prefix) == 0 &&
                                  (relative.size() == prefix.size() || relative[prefix.size()] == '/'));
        }
        if (!skipped && it->is_regular_file())
            tree[relative] = ReadFile(it->path());
    }
    return tree;
}

// The end of a run, where the launcher's window would take over.
class CRunEnd : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent*) override {}
};

class CKyrUpdScenarioTest : public testing::Test
{
protected:
    void SetUp() override
    {
        KyrUseTestNetLog();
        m_root = KyrTestEnv().RootFolderPath();
        m_build = m_root + ".build";
        m_registry = m_root + ".registry";
        m_runtime = m_root + ".run";
        m_log = m_root + ".log";
        WriteFile(m_log, {'l', 'o', 'g', '\n'});
        fs::create_directories(m_build);
        setenv("KYR_REGISTRY_DIR", m_registry.c_str(), 1);
        // Pipes, the single-instance lock and shared memory of the launchers run here stay apart
        // from other runs on the machine.
        fs::create_directories(m_runtime);
        fs::permissions(m_runtime, fs::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", m_runtime.c_str(), 1);
        // Logs that may not go to the install folder go here (the user's state folder).
        m_state = m_root + ".state";
        setenv("KYR_STATE_DIR", m_state.c_str(), 1);
        m_cfg.m_blockSize = 64;
        m_cfg.m_unitSize = 16;
        m_cfg.m_updaterFiles = {"KyrTools/Launcher.bin"};
    }
    void TearDown() override
    {
        // A failed scenario shows what the launcher and the servers logged.
        if (HasFailure() || getenv("KYR_SCENARIO_LOG") != nullptr) {
            for (const auto& line : KyrTestEnv().Capture().Lines())
                fprintf(stderr, "%s", line.line.c_str());
        }
        StopEngine();
        m_server.Stop();
        unsetenv("KYR_REGISTRY_DIR");
        unsetenv("KYR_RUNTIME_DIR");
        unsetenv("KYR_STATE_DIR");
        std::error_code error;
        fs::remove_all(m_build, error);
        fs::remove_all(m_registry, error);
        fs::remove_all(m_runtime, error);
        fs::remove_all(m_state, error);
        fs::remove(m_log, error);
    }

    // The redistributable counts as installed, so a run does not look for the installer.
    void PresetRedist()
    {
        CKyrRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall"));
        DWORD state = 1;
        ASSERT_TRUE(key.SetValue("UcInstallState", &state, sizeof(state), REG_DWORD));
    }
    void AddBuildFile(const std::string& relative, const std::vector<char>& bytes) { WriteFile(m_build + "/" + relative, bytes); }
    void PublishAndStart()
    {
        ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
        if (m_server.GetPort() == 0) {
            ASSERT_TRUE(m_server.Start());
        }
    }
    SKyrUpdClientEngineParams Params()
    {
        SKyrUpdClientEngineParams params;
        params.m_usCfg = m_server.ClientCfg();
        params.m_buildInfoPublicKey = m_server.GetPublicKey();
        params.m_updaterAppId = m_cfg.m_updaterAppId;
        params.m_appIds = m_cfg.m_appIds;
        params.m_connectionTimeout = 30.0f;
        // The launcher's log lies outside the install folder here, so the folder compares exactly.
        params.m_pathCurrentLog = CKyrStrConversion::Utf8ToWide(m_log);
        params.m_logUploadLimit = 1 << 20;
        params.m_handlers[E::UPDATE_FINISHED - 2] = new CRunEnd();
        params.m_handlers[E::REPORTING_ERROR - 2] = new CRunEnd();
        return params;
    }
    // Runs an update to its end and gives the final state.
    int RunUpdate(const SKyrUpdClientEngineParams& params)
    {
        StartEngine(params);
        return WaitForEnd();
    }
    void StartEngine(const SKyrUpdClientEngineParams& params)
    {
        StopEngine();
        m_engine = new E(std::make_unique<CKyrUpdClientEngineParts>());
        ASSERT_TRUE(m_engine->StartUpdate(params));
    }
    // Polls the engine until the run ends (at most a minute of real time). A run that reports its
    // error to the server ends here once the server has the report: the engine is shut down then,
    // which cuts short the pause that follows the report, and SENDING_ERROR is returned.
    int WaitForEnd()
    {
        const int state = WaitForState({E::UPDATE_FINISHED, E::REPORTING_ERROR, E::RESTARTING, E::SENDING_ERROR});
        m_endError = Error();
        m_endCause = m_engine->GetErrorCause();
        if (state != E::SENDING_ERROR)
            return state;
        const auto reported = [&] {
            for (const std::string& call : m_server.Calls().Calls()) {
                if (call.rfind("UpdateError(", 0) == 0)
                    return true;
            }
            return false;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reported() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        StopEngine();
        return reported() ? state : -1;
    }
    int WaitForState(const std::vector<int>& states)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const int state = m_engine->GetState();
            for (int wanted : states) {
                if (state == wanted)
                    return state;
            }
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void StopEngine()
    {
        if (m_engine) {
            m_engine->Shutdown();
            m_engine = nullptr;
        }
    }
    // The run's error; after a run that WaitForEnd shut down, the error it ended with.
    int Error()
    {
        if (!m_engine)
            return m_endError;
        return m_engine->IsErrorDetected() ? m_engine->GetError() : -1;
    }
    // The install folder equals the build, apart from the folders the launcher keeps for itself.
    void ExpectFolderEqualsBuild()
    {
        std::vector<std::string> skip{"KyrTools/KyrBuildInfo.dat", "KyrTools/KyrUpdate.lock", "!dmp", "LogBackups"};
        skip.insert(skip.end(), m_ownFiles.begin(), m_ownFiles.end());
        const auto installed = Tree(m_root, skip);
        const auto published = Tree(m_build);
        EXPECT_EQ(installed.size(), published.size());
        for (const auto& [path, bytes] : published) {
            auto found = installed.find(path);
            if (found == installed.end())
                ADD_FAILURE() << "missing: " << path;
            else if (found->second != bytes)
                ADD_FAILURE() << "differs: " << path;
        }
        for (const auto& [path, bytes] : installed) {
            if (published.find(path) == published.end())
                ADD_FAILURE() << "not in the build: " << path;
        }
    }
    int Logged(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }
    // With the capped answers held (HoldPacedAnswers before the start, HoldPacedAnswersAtNextConnection
    // before a reconnect): lets 20 units through, moves the clock a minute while the download stands,
    // and lets a few units more through. Their block makes the download's estimate from those few
    // blocks, so the estimate finds the minutes that start the P2P system however late the test
    // looks. The download stands until the P2P system has started, then goes on, or, without goOn,
    // waits for the test's LetTheDownloadGoOn: a test that must meet the download at a known point
    // (a drop after some units) sets that up first, however long the P2P thread takes to announce
    // itself meanwhile.
    void PassAMinuteOfSlowDownload(bool goOn = true)
    {
        const int64_t sent = m_server.UnitsSent();
        const int starts = Logged("Start p2p system");
        m_server.HoldPacedAnswersAfterUnits(20);
        m_server.HoldPacedAnswers(false);
        ASSERT_TRUE(KyrTestWaitUntil([&] { return m_server.UnitsSent() >= sent + 20; }, 60.0));
        KyrTestEnv().AdvanceTime(60.0);
        m_server.HoldPacedAnswersAfterUnits(8);
        m_server.HoldPacedAnswers(false);
        ASSERT_TRUE(KyrTestWaitUntil([&] { return Logged("Start p2p system") > starts; }, 60.0));
        if (goOn)
            LetTheDownloadGoOn();
    }
    // Lets the capped answers go, with no hold left pending after some units (the estimate may have
    // come before all the units let through were sent).
    void LetTheDownloadGoOn()
    {
        m_server.HoldPacedAnswersAfterUnits(0);
        m_server.HoldPacedAnswers(false);
    }

    std::string m_root;
    std::string m_build;
    std::string m_registry;
    std::string m_runtime;
    std::string m_state;
    std::string m_log;
    // Files of the install folder that are not the build's (kept by it).
    std::vector<std::string> m_ownFiles;
    SKyrTestPublishCfg m_cfg;
    CKyrTestUpdateServer m_server;
    CKyrSmartPtr<E> m_engine;
    int m_endError = -1;
    // The cause recorded with the error the run ended with.
    std::string m_endCause;
};

} // namespace KyrUpdScenario
