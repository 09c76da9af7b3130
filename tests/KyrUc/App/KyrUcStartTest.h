#pragma once
// The launcher program `start` run as the player runs it: copied into a private install folder
// with its settings file and workbook, with its own runtime, registry and key folders, its
// output read until every copy of it has closed it. The tests act as the processes around it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace KyrUcStart {

namespace fs = std::filesystem;

class CKyrUcStartTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        m_install = m_root + "/install";
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_install));
        fs::create_directories(m_root + "/run");
        fs::permissions(m_root + "/run", fs::perms::owner_all);
        for (const char* name : {"KYR_RUNTIME_DIR", "KYR_STATE_DIR", "KYR_REGISTRY_DIR", "KYR_DPAPI_DIR", "KYR_DEBUG_OUTPUT"}) {
            const char* value = getenv(name);
            m_saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("KYR_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        setenv("KYR_STATE_DIR", (m_root + "/state").c_str(), 1);
        setenv("KYR_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        setenv("KYR_DPAPI_DIR", (m_root + "/keys").c_str(), 1);
        unsetenv("KYR_DEBUG_OUTPUT");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Runs start in the install folder with the arguments (and environment assignments before it)
    // and reads its output and error until every process that holds them has ended. The exit code,
    // or -1 when it did not exit normally.
    int RunStart(const std::string& arguments, std::string& output, const std::string& environment = "")
    {
        return KyrTestRunCommand("cd '" + m_install + "' && " + environment + " ./start " + arguments + " 2>&1", output);
    }

    // Every log the launcher wrote into the install folder (below LogBackups), concatenated.
    std::string Logs() const { return LogsBelow(m_install); }
    // Every log of a run that did not hold the install folder's lock (kept below the state folder).
    std::string OwnLogs() const { return LogsBelow(m_root + "/state/logs"); }
    static std::string LogsBelow(const std::string& folder)
    {
        std::string text;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".log") {
                std::ifstream in(it->path(), std::ios::binary);
                text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        return text;
    }
    static int Count(const std::string& text, const std::string& fragment)
    {
        int count = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++count;
        return count;
    }

    std::string m_root;
    std::string m_install;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace KyrUcStart
