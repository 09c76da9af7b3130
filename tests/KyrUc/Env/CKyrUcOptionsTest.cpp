/*
 * Loads the launcher options against a test installation and a made-up machine folder, then checks
 * the option values, the profile files, the registry values and the log. The main switch is the
 * resolution-reset flag in the registry: while it is unset, Load takes the size from the display,
 * and once it is set, the size comes from the attributes file. Tests that are not about the first
 * run therefore set the flag before they call Load. The rest covers when quality records are
 * rewritten, when the shader folder is erased, and that existing files survive both a first run
 * and a failed write.
 */
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KyrUc/Env/CKyrUcOptions.h"
#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "Platform/KyrSystemInfo.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"

namespace {

// m_install is a member, so it is constructed before SetUp runs and writes below the root folder.
class CKyrUcOptionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        // Quality 3 is the fallback that later tests expect wherever the stored value is missing
        // or unusable.
        KyrTestEnv().Settings().SetValue(CKyrUcSettings::KYR_UCS_DEFAULT_SYS_SPEC, "3");
        KyrTestEnv().Settings().SetValue(CKyrUcSettings::KYR_UCS_DEFAULT_FULL_SCREEN, "1");
        // A machine whose first connected display prefers 1920x1080.
        Write("machine/sys/class/drm/card0-DP-1/status", "disconnected\n");
        // The disconnected output lists a different size, so a lookup that ignored the status
        // would show up as 800x600.
        Write("machine/sys/class/drm/card0-DP-1/modes", "800x600\n");
        Write("machine/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
        // The first line is the preferred mode; 1280x720 must not be chosen.
        Write("machine/sys/class/drm/card0-HDMI-A-1/modes", "1920x1080\n1280x720\n");
        KyrSetSystemRoot(m_root + "/machine");
    }
    void TearDown() override { KyrSetSystemRoot(""); }

    // Binary mode keeps line ends exactly as given. The stream is a temporary, so the file is
    // closed, and its text handed to the system, before the call returns.
    void Write(const std::string& relative, const std::string& text)
    {
        std::filesystem::path file = m_root + "/" + relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // A file that is not there reads as an empty string, so comparing with a non-empty text also
    // shows that the file exists.
    std::string Read(const std::string& relative)
    {
        std::ifstream in(m_root + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& relative) { return std::filesystem::exists(m_root + "/" + relative); }

    // Spells a record byte for byte as the options save it, with indentation, the space before the
    // slash and CRLF. It serves as input and as the search text, so a change in the saved layout
    // has to be made here too.
    static std::string Attr(const char* name, const std::string& value)
    {
        return "    <Attr name=\"" + std::string(name) + "\" value=\"" + value + "\" />\r\n";
    }
    void WriteAttributes(const std::string& records)
    {
        Write(kAttributes, "<Attributes Version=\"8\">\r\n" + records + "</Attributes>\r\n");
    }

    static constexpr const char* kProfile = "USER/Profiles/default";
    static constexpr const char* kAttributes = "USER/Profiles/default/attributes.xml";

    CKyrUcTestInstall m_install;
    std::string m_root;
};

TEST_F(CKyrUcOptionsTest, FirstRunWritesTheDefaultProfile)
{
    CKyrUcOptions options;
    options.Load();
    EXPECT_EQ(options.m_width, 1920);
    EXPECT_EQ(options.m_height, 1080);
    EXPECT_EQ(options.m_sysSpec, 3);
    EXPECT_TRUE(options.m_fullScreen);
    EXPECT_TRUE(options.m_p2pEnabled);
    EXPECT_TRUE(options.m_p2pAllowIncoming);
    EXPECT_EQ(options.m_p2pPort, 39000);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Resolution has not been reset yet, reset to 1920x1080"));

    // The missing quality counts as the default, which is the chosen one: no quality records.
    EXPECT_EQ(Read(kAttributes), "<Attributes Version=\"8\">\r\n" + Attr("r_Fullscreen", "1") + Attr("r_Height", "1080") +
                                     Attr("r_Width", "1920") + "</Attributes>\r\n");
    EXPECT_EQ(Read(std::string(kProfile) + "/profile.xml"), "<Profile Name=\"default\" />\r\n");
    EXPECT_EQ(Read(std::string(kProfile) + "/actionmaps.xml"), "<ActionMaps />\r\n");
    // No temporary file may remain beside the attributes once the save is done.
    EXPECT_FALSE(Exists(std::string(kAttributes) + ".tmp"));
    EXPECT_TRUE(CKyrUcRegistry::GetResolutionReset());
    EXPECT_EQ(CKyrUcRegistry::GetP2pListeningPort(), 39000);

    std::wstring resolution;
    options.GetResolutionText(resolution);
    EXPECT_EQ(resolution, L"1920x1080");

    // A second run takes the file's values, not the screen's.
    WriteAttributes(Attr("r_Width", "1600") + Attr("r_Height", "900") + Attr("r_Fullscreen", "0"));
    // The first Load set the reset flag, so this object goes by the file: 1600x900 although the
    // display still prefers 1920x1080, and windowed although the default setting is full screen.
    CKyrUcOptions second;
    second.Load();
    EXPECT_EQ(second.m_width, 1600);
    EXPECT_EQ(second.m_height, 900);
    EXPECT_FALSE(second.m_fullScreen);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("User settings read, resolution reset to 1600x900"));
}

TEST_F(CKyrUcOptionsTest, WithoutAConnectedDisplayTheConstructorSizeStays)
{
    // Only the disconnected output is left, so there is no mode to take and the size set by the
    // constructor remains.
    std::filesystem::remove_all(m_root + "/machine/sys/class/drm/card0-HDMI-A-1");
    CKyrUcOptions options;
    options.Load();
    EXPECT_EQ(options.m_width, 1280);
    EXPECT_EQ(options.m_height, 1024);
}

TEST_F(CKyrUcOptionsTest, PartialResolutionKeepsTheOtherValue)
{
    // Without the flag Load would take 1920x1080 from the display. With it the file supplies the
    // width, and the height stays at the constructor's 1024, not the display's 1080.
    CKyrUcRegistry::SetResolutionReset();
    WriteAttributes(Attr("r_Width", "1366"));
    CKyrUcOptions options;
    options.Load();
    EXPECT_EQ(options.m_width, 1366);
    EXPECT_EQ(options.m_height, 1024);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Partial user resolution settings found, resolution reset to 1366x1024"));
}

TEST_F(CKyrUcOptionsTest, QualityOutOfRangeIsReplacedAndWritten)
{
    struct SCase
    {
        const char* stored;
        int expected;
        bool rewritten;
    };
    // 7 lies above the range, 0 below it, and "text" is no number; all three fall back to the
    // default 3. 4 is valid and must not cause a rewrite of the quality records.
    const SCase cases[] = {{"7", 3, true}, {"0", 3, true}, {"text", 3, true}, {"4", 4, false}};
    CKyrUcRegistry::SetResolutionReset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written anew in each round, because the previous Load may have changed the file.
        WriteAttributes(Attr("sys_spec", c.stored) + Attr("kyr_sys_spec_custom", "1") + Attr("sys_spec_water", "2"));
        CKyrUcOptions options;
        options.Load();
        EXPECT_EQ(options.m_sysSpec, c.expected);
        std::string file = Read(kAttributes);
        if (c.rewritten) {
            EXPECT_NE(file.find(Attr("sys_spec", "3")), std::string::npos);
            EXPECT_NE(file.find(Attr("kyr_sys_spec_custom", "0")), std::string::npos);
            // Attribute ids index the name table, and the quality parts have to be the last ids
            // before the count for this loop to cover them. Each part gets the overall value:
            // water goes from 2 to 3, and parts that had no record are added.
            for (int id = CKyrUcOptions::KYR_ATTR_FIRST_SYS_SPEC_PART; id < CKyrUcOptions::KYR_ATTR_COUNT; ++id)
                EXPECT_NE(file.find(Attr(CKyrUcOptions::GetAttributeNames()[id], "3")), std::string::npos) << id;
        } else {
            // An unchanged quality leaves the game's records as the game wrote them.
            EXPECT_NE(file.find(Attr("sys_spec", "4")), std::string::npos);
            EXPECT_NE(file.find(Attr("kyr_sys_spec_custom", "1")), std::string::npos);
            EXPECT_NE(file.find(Attr("sys_spec_water", "2")), std::string::npos);
            EXPECT_EQ(file.find("sys_spec_shadows"), std::string::npos);
        }
    }
}

TEST_F(CKyrUcOptionsTest, ShaderCacheIsErasedOncePerProcess)
{
    CKyrUcOptions options;
    options.Load();
    // Written after Load, so that only the SetSysSpec calls below can remove it.
    Write("User/Shaders/cache/a.bin", "x");
    // Setting the value already in use is no change and erases nothing. Going from 3 to 4 removes
    // the whole folder; going on to 5 changes the quality but leaves the new cache file, since the
    // erasing has been done.
    options.SetSysSpec(options.m_sysSpec);
    EXPECT_TRUE(Exists("User/Shaders/cache/a.bin"));
    options.SetSysSpec(4);
    EXPECT_FALSE(Exists("User/Shaders"));
    Write("User/Shaders/cache/b.bin", "x");
    options.SetSysSpec(5);
    EXPECT_EQ(options.m_sysSpec, 5);
    EXPECT_TRUE(Exists("User/Shaders/cache/b.bin"));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Erasing shaders"), 1);
}

TEST_F(CKyrUcOptionsTest, GameMarkOfChangedQualityResetsAndErases)
{
    CKyrUcRegistry::SetResolutionReset();
    // The stored quality equals the default, so the game's mark is the only reason left for
    // erasing the shaders.
    WriteAttributes(Attr("sys_spec", "3"));
    Write("User/Shaders/a.bin", "x");
    KyrWriteGameHistoryValue("SysSpecChanged", 1);
    CKyrUcOptions options;
    options.Load();
    // Load clears the mark, so the next start does not take the same change for a new one.
    EXPECT_EQ(KyrReadGameHistoryValue("SysSpecChanged").GetStored(), 0);
    EXPECT_FALSE(Exists("User/Shaders"));
}

// The game's own files are never rewritten by the first run: only missing ones are created.
TEST_F(CKyrUcOptionsTest, ExistingProfileFilesStayByteForByte)
{
    // Line ends, indentation and the extra content differ from what the options write themselves,
    // so even parsing and saving the file unchanged would be noticed.
    const std::string actionMaps = "<ActionMaps Version=\"3\">\n <actionmap name=\"player\">\n  <action name=\"jump\" "
                                   "keyboard=\"space\"/>\n </actionmap>\n</ActionMaps>\n";
    const std::string profile = "<Profile Name=\"default\"><Attr name=\"r_Width\" value=\"1\"/><Other x=\"y\"/></Profile>";
    Write(std::string(kProfile) + "/actionmaps.xml", actionMaps);
    Write(std::string(kProfile) + "/profile.xml", profile);
    CKyrUcOptions options;
    options.Load();
    EXPECT_EQ(Read(std::string(kProfile) + "/actionmaps.xml"), actionMaps);
    EXPECT_EQ(Read(std::string(kProfile) + "/profile.xml"), profile);
    EXPECT_TRUE(Exists(kAttributes));
}

// A write that fails part-way (the file size limit here, a full disk in life) leaves the old file.
TEST_F(CKyrUcOptionsTest, FailedWriteLeavesTheAttributesFileWhole)
{
    CKyrUcRegistry::SetResolutionReset();
    WriteAttributes(Attr("r_Width", "1600") + Attr("r_Height", "900") + Attr("sys_spec", "2"));
    const std::string before = Read(kAttributes);
    CKyrUcOptions options;
    options.Load();
    // Load has already saved once and added only the full-screen record. Its value is one
    // character either way, so the size can be checked without knowing which it is.
    ASSERT_EQ(Read(kAttributes).size(), before.size() + Attr("r_Fullscreen", "0").size());
    const std::string saved = Read(kAttributes);
    options.m_sysSpec = 5; // the new file is much longer than the limit
    // The limit would hold for all later writes of the process, and an ordinary user cannot raise
    // a lowered hard limit again, so a child process takes it on.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
        // ignored, the write fails with an error that Save has to handle.
        signal(SIGXFSZ, SIG_IGN);
        // The opening line takes 26 bytes and a full-screen record 44, which is already more than
        // 64, so writing stops within the first record.
        rlimit limit{64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        options.Save();
        // Leaves without exit handlers or static destructors, so the child does not go on as a
        // second copy of the test program.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, which would mean that Save never got to deal
    // with the error.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(Read(kAttributes), saved);
    EXPECT_FALSE(Exists(std::string(kAttributes) + ".tmp"));
}

} // namespace
