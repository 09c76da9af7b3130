// The system information and the blocker search on a machine made of files (the system root of
// Platform/KyrSystemInfo.h) with the game's registry values of a test install.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Env/CKyrUcSysInfo.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "KyrUc/Env/SKyrUcBlocker.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"

namespace {

namespace fs = std::filesystem;

// Builds a small tree of /etc, /proc, /sys and /usr files and makes it the system root, so that
// the collected facts are known in advance. Tests may rewrite or remove files afterwards, and the
// next collection sees the change. The blocker tests derive from it and add processes and
// services.
class CKyrUcFakeMachineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_machine = KyrTestEnv().RootFolderPath() + "/machine";
        // The spaces inside the quotes are deliberate: the expected system name has them trimmed.
        Write("/etc/os-release", "NAME=Test\nPRETTY_NAME=\" Test Linux 12 \"\n");
        Write("/proc/sys/kernel/osrelease", "6.1.0-test\n");
        std::string cpuinfo;
        // The four entries get physical ids 0, 0, 1, 1 and core ids 0, 1, 0, 1. That is 4 logical
        // processors with 2 cores in each package, and the expected core count is the 2 of one
        // package. Only the last entry is named CPU B, which shows that the last name read is the
        // one reported.
        for (int i = 0; i < 4; ++i)
            cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: " + (i < 3 ? "CPU A" : "CPU B 3.2GHz") +
                       "\nphysical id\t: " + std::to_string(i / 2) + "\ncore id\t: " + std::to_string(i % 2) + "\n\n";
        Write("/proc/cpuinfo", cpuinfo);
        // The kernel gives this frequency in kHz: 3500000 / 1000 is the expected 3500 MHz.
        Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
        // The kB figures divide by 1024: 16384000 gives 16000 and 8192000 gives 8000. MemFree
        // would give 1000, so the expected free memory proves that MemAvailable is used.
        Write("/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1024000 kB\nMemAvailable:    8192000 kB\n");
        Write("/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
        Write("/sys/bus/pci/devices/0000:00:02.0/vendor", "0x1002\n");
        Write("/sys/bus/pci/devices/0000:00:02.0/device", "0x73bf\n");
        // In pci.ids a device line is indented by a tab below its vendor, and ids have no 0x
        // prefix, unlike in the sysfs files above.
        Write("/usr/share/misc/pci.ids", "1002  AMD\n\t73bf  Navi 21\n");
        // Connectors come before the cards by name; card1 is not the first card.
        Write("/sys/class/drm/card0-DP-1/device/mem_info_vram_total", "1\n");
        // Bytes become MB: 4294967296 / 1048576 is 4096, and card0's 17163091968 below is 16368.
        // The different sizes tell which card was read.
        Write("/sys/class/drm/card1/device/mem_info_vram_total", "4294967296\n");
        Write("/sys/class/drm/card0/device/mem_info_vram_total", "17163091968\n");
        KyrSetSystemRoot(m_machine);
    }
    // The system root is set through a free function and outlasts the fixture object, so it has to
    // be reset for the tests that follow.
    void TearDown() override { KyrSetSystemRoot(""); }

    void Write(const std::string& path, const std::string& text)
    {
        // Joined as strings because path starts with a slash; the path operator / would drop
        // m_machine and write to the real system.
        const fs::path file = m_machine + path;
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next call reads it. Writing a path again replaces its content.
        std::ofstream(file) << text;
    }

    // Provides the private registry that Collect reads the game history from and marks as read.
    CKyrUcTestInstall m_install;
    std::string m_machine;
};

TEST_F(CKyrUcFakeMachineTest, TheMachineIsDescribedFromItsFiles)
{
    CKyrUcSysInfo info;
    info.Collect();
    EXPECT_TRUE(info.m_collected);
    EXPECT_EQ(info.m_os, L"Test Linux 12 ver. 6.1.0-test");
    EXPECT_EQ(info.m_processor, L"4 CPU B 3.2GHz");
    EXPECT_EQ(info.m_processorCores, 2);
    EXPECT_EQ(info.m_processorLogicalProcs, 4);
    EXPECT_EQ(info.m_processorClockSpeed, 3500);
    EXPECT_EQ(info.m_video, L"AMD Navi 21");
    EXPECT_EQ(info.m_videoChipset, L"Navi 21");
    EXPECT_EQ(info.m_videoMemory, 16368);
    EXPECT_EQ(info.m_totalMemory, 16000);
    EXPECT_EQ(info.m_freeMemory, 8000);

    // Without the DRM file, without memory facts and without a name for the distribution.
    fs::remove_all(m_machine + "/sys/class/drm/card0");
    fs::remove(m_machine + "/proc/meminfo");
    Write("/etc/os-release", "NAME=Test\n");
    CKyrUcSysInfo bare;
    // Preset so that the test can tell a field left alone from one cleared: without PRETTY_NAME,
    // Collect does not touch m_os.
    bare.m_os = L"kept";
    bare.Collect();
    EXPECT_EQ(bare.m_videoMemory, 4096); // card1 is the first card now
    fs::remove_all(m_machine + "/sys/class/drm");
    // Called directly on an object that has already collected. The memory size must drop from 4096
    // to 0 and not keep the earlier result.
    bare.CollectVideo();
    EXPECT_EQ(bare.m_videoMemory, 0);
    EXPECT_EQ(bare.m_totalMemory, 0);
    EXPECT_EQ(bare.m_freeMemory, 0);
    EXPECT_EQ(bare.m_os, L"kept");

    // A processor entry without a name ends the count, as an unreadable processor key does.
    Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: CPU A\n\nprocessor\t: 1\n\nprocessor\t: 2\nmodel name\t: C\n");
    // Entry 0 is counted, the nameless entry 1 stops the loop, and entry 2 is never reached, so
    // the count is 1 and not 2.
    bare.CollectProcessor();
    EXPECT_EQ(bare.m_processor, L"1 CPU A");
}

TEST_F(CKyrUcFakeMachineTest, TheGameHistoryIsReportedWithinItsRangesOnce)
{
    struct SCase
    {
        const char* name;
        int stored; // INT32_MIN: the value is missing
        // A pointer to member lets one loop check a different reported field in each case.
        int64_t CKyrRpcArgs::CUsUserSysInfo::*field;
        int64_t reported;
    };
    // Doubles as the marker for a missing value, so INT32_MIN itself cannot be tested as a stored
    // number.
    const int kMissing = INT32_MIN;
    using R = CKyrRpcArgs::CUsUserSysInfo;
    // Values at and just beyond the limits: TransportDisconnectId passes from 1 to 16 and
    // LogicDisconnectId up to 12, with -1 reported outside. ProblemType falls back to 1. GhGameId
    // has no range, so -5 passes unchanged, and it is reported as 0 when missing.
    const SCase cases[] = {
        {"ProblemType", 2, &R::m_ProblemType, 2},
        {"ProblemType", 3, &R::m_ProblemType, 3},
        {"ProblemType", 7, &R::m_ProblemType, 1},
        {"ProblemType", 0, &R::m_ProblemType, 1},
        {"ProblemType", kMissing, &R::m_ProblemType, 1},
        {"TransportDisconnectId", 1, &R::m_transportDisconnectId, 1},
        {"TransportDisconnectId", 16, &R::m_transportDisconnectId, 16},
        {"TransportDisconnectId", 0, &R::m_transportDisconnectId, -1},
        {"TransportDisconnectId", 17, &R::m_transportDisconnectId, -1},
        {"TransportDisconnectId", kMissing, &R::m_transportDisconnectId, -1},
        {"LogicDisconnectId", 12, &R::m_logicDisconnectId, 12},
        {"LogicDisconnectId", 13, &R::m_logicDisconnectId, -1},
        {"LogicDisconnectId", -1, &R::m_logicDisconnectId, -1},
        {"GhGameId", -5, &R::m_ghGameId, -5},
        {"GhGameId", kMissing, &R::m_ghGameId, 0},
    };
    const std::string registry = KyrTestEnv().RootFolderPath() + "/registry";
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.stored));
        // Deleting the registry folder gives each case an empty start; otherwise the values and
        // the read mark of the case before would still be there.
        fs::remove_all(registry);
        if (c.stored != kMissing)
            KyrWriteGameHistoryValue(c.name, c.stored);
        CKyrUcSysInfo info;
        info.Collect();
        EXPECT_EQ(info.*c.field, c.reported);
        // Holds for the cases that never stored a ProblemType too: Collect writes the mark in any
        // case.
        EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 1); // marked read
    }

    // What a game left: reported by the first Collect only.
    fs::remove_all(registry);
    // Has to come first, because it writes all the history values with their starting numbers and
    // would overwrite the specific ones set below.
    KyrWriteGameHistory();
    KyrWriteGameHistoryValue("ObjectGUID", 77);
    KyrWriteGameHistoryValue("TransportDisconnectId", 4);
    KyrWriteDisconnectReason(L"  lost \u2013 link");
    CKyrUcSysInfo info;
    info.Collect();
    EXPECT_EQ(info.m_ProblemType, 2);
    EXPECT_EQ(info.m_objectGUID, 77);
    // The -1 is the starting number written above; a missing value would have been reported as 0.
    EXPECT_EQ(info.m_ghGameId, -1);
    EXPECT_EQ(info.m_transportDisconnectId, 4);
    EXPECT_EQ(info.m_logicDisconnectId, -1);
    EXPECT_EQ(info.m_disconnectReason, L"  lost \u2013 link");
    EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 1);

    // New history and a different memory size are in place before the second Collect on the same
    // object. It must keep its first results, so 2, 77 and 16000 stay.
    KyrWriteProblemType(3);
    KyrWriteGameHistoryValue("ObjectGUID", 78);
    Write("/proc/meminfo", "MemTotal: 1024 kB\n");
    info.Collect();
    EXPECT_EQ(info.m_ProblemType, 2);
    EXPECT_EQ(info.m_objectGUID, 77);
    EXPECT_EQ(info.m_totalMemory, 16000);
    EXPECT_EQ(KyrReadGameHistoryValue("ProblemType").Get(), 3); // the second call wrote nothing
}

// The blocker list of a settings file, searched on the fake machine.
class CKyrUcBlockerSearchTest : public CKyrUcFakeMachineTest
{
protected:
    // Wraps the given section in a minimal settings file and runs it through the real settings
    // loader, so the tests cover the parsing of records as well as the search.
    TKyrUcBlockers Load(const std::string& barriers)
    {
        const std::string path = m_install.Path("blockers.xml");
        std::ofstream(path) << "<settings>\n<record name=\"Title\" value=\"x\"/>\n" << barriers << "</settings>\n";
        CKyrSmartPtr<CKyrUcSettings> settings = new CKyrUcSettings();
        EXPECT_TRUE(settings->Load(CKyrStrConversion::Utf8ToWide(path)));
        TKyrUcBlockers blockers;
        KyrUcLoadBlockers(*settings, blockers);
        return blockers;
    }
    void Process(int pid, const std::string& name) { Write("/proc/" + std::to_string(pid) + "/comm", name + "\n"); }
    void Service(const std::string& name, const std::string& description)
    {
        Write("/lib/systemd/system/" + name + ".service", "[Unit]\nDescription=" + description + "\n");
    }
};

TEST_F(CKyrUcBlockerSearchTest, ServicesAreSearchedBeforeProcessesForTheAskedKind)
{
    const TKyrUcBlockers blockers = Load("<section name=\"barriers\">\n"
                                         "<record name=\"0\" kind=\"1\" title=\"File sharing client\" "
                                         "match1=\"qbittorrent\" match2=\"Transmission-GTK\"/>\n"
                                         "<record name=\"2\" kind=\"2\" title=\"\" match1=\"FireWallGuard\"/>\n"
                                         "</section>\n");
    // One entry per match attribute: record 0 has two and record 2 has one, which makes three.
    ASSERT_EQ(blockers.size(), 3u);
    struct SExpect
    {
        // Kind 0 asks for a blocker of any kind, as the checks below show; other numbers limit the
        // search to that kind.
        int kind;
        int record;
        const wchar_t* name;
    };
    auto check = [&](const SExpect& expect) {
        SCOPED_TRACE("kind " + std::to_string(expect.kind));
        const SKyrUcBlocker found = KyrUcFindRunningBlocker(blockers, expect.kind);
        EXPECT_EQ(found.m_recordNumber, expect.record);
        EXPECT_EQ(found.m_name, expect.name);
        // The expected kind follows from the record: -1 (nothing found) gives 0, record 0 gives 1
        // and record 2 gives 2.
        EXPECT_EQ(found.m_kind, expect.record < 0 ? 0 : (expect.record == 0 ? 1 : 2));
    };

    // Only a kind-1 program runs, its name in other letters than the list's.
    Process(300, "transmission-gtk");
    // The kind-1 program is running but must not answer a search for kind 2. Kinds 0 and 1 find it
    // through match2, ignoring case.
    check({2, -1, L""});
    check({0, 0, L"File sharing client"});
    check({1, 0, L"File sharing client"});

    // A kind-2 service, found by its caption (the unit's description): services come first.
    Service("fwguard", "firewallguard");
    // The process from above still runs, yet the service wins for kind 0. Record 2 has an empty
    // title, so its match text serves as the name.
    check({0, 2, L"FireWallGuard"});
    check({2, 2, L"FireWallGuard"});
    check({1, 0, L"File sharing client"});
    check({3, -1, L""});
}

TEST_F(CKyrUcBlockerSearchTest, WithoutTheBarriersSectionNothingIsFound)
{
    // A program that record 0 of the test above would match, so an empty result can only come from
    // the empty list.
    Process(300, "qbittorrent");
    const TKyrUcBlockers blockers = Load("");
    EXPECT_TRUE(blockers.empty());
    const SKyrUcBlocker found = KyrUcFindRunningBlocker(blockers, 0);
    EXPECT_EQ(found.m_recordNumber, -1);
    EXPECT_EQ(found.m_kind, 0);
    EXPECT_EQ(found.m_name, L"");
}

} // namespace
