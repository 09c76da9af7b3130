#pragma once
// The install folder of the tests that run `start` with its window: what an installer leaves there
// (start, its KyrTools, the fixture's start.xml naming the launcher domain, in English; the page load
// time-out in seconds when pageLoadTimeout is not 0, or set later by KyrUcSetPageLoadTimeout) and the
// runtime folder beside it. The test program defines KYR_START_PROGRAM and KYR_LAUNCHER_FIXTURE_DIR.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

// Sets the page load time-out (seconds) in the install folder's start.xml.
inline void KyrUcSetPageLoadTimeout(const std::string& install, int seconds)
{
    std::ifstream in(install + "/start.xml", std::ios::binary);
    std::string settings{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    settings = std::regex_replace(settings, std::regex("(name=\"Launcher page load timeout \\(s\\)\" value=)\"[0-9]+\""),
                                  "$1\"" + std::to_string(seconds) + "\"");
    std::ofstream(install + "/start.xml") << settings;
}

inline void KyrUcMakeWindowInstall(const std::string& root, const std::string& install, const std::string& launcherDomain, int pageLoadTimeout = 0)
{
    namespace fs = std::filesystem;
    fs::create_directories(install);
    fs::copy_file(KYR_START_PROGRAM, install + "/start");
    fs::copy(fs::path(KYR_START_PROGRAM).parent_path() / "KyrTools", install + "/KyrTools", fs::copy_options::recursive);
    std::ifstream in(std::string(KYR_LAUNCHER_FIXTURE_DIR) + "/start.xml", std::ios::binary);
    std::string settings{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    settings = std::regex_replace(settings, std::regex("<record name=\"Launcher domain\" value=\"\"/>"),
                                  "<record name=\"Launcher domain\" value=\"" + launcherDomain + "\"/>");
    settings = std::regex_replace(settings, std::regex("name=\"Default language\" value=\"de\""), "name=\"Default language\" value=\"en\"");
    std::ofstream(install + "/start.xml") << settings;
    if (pageLoadTimeout > 0)
        KyrUcSetPageLoadTimeout(install, pageLoadTimeout);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
}
