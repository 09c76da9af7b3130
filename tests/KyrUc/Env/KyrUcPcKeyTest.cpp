/*
 * Checks the PC key computed from the identity files of a fake machine. SetUp makes a temporary
 * folder the system root, each test writes the files it needs, and Key() reads them anew on each
 * call. Removing files between calls moves the key from the board data to the machine id and then
 * to the empty text.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "KyrUc/Env/KyrUcPcKey.h"
#include "Platform/KyrSystemInfo.h"
#include "tests/Support/KyrTestChild.h"

namespace {

// A fake machine below a folder that every user may enter.
class KyrUcPcKeyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kyr-machine-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_machine = folder;
        // mkdtemp lets only the owner in; without this, user nobody could not reach even the
        // readable files.
        chmod(folder, 0755);
        KyrSetSystemRoot(m_machine);
    }
    void TearDown() override
    {
        KyrSetSystemRoot("");
        std::filesystem::remove_all(m_machine);
    }
    void Write(const std::string& path, const std::string& text, mode_t mode)
    {
        std::filesystem::path file = m_machine + path;
        std::filesystem::create_directories(file.parent_path());
        // Opens each folder from the file's parent up to, but not including, m_machine, whatever
        // the umask gave them. Parents get shorter, so the length comparison ends the loop.
        for (auto p = file.parent_path(); p.string().size() > m_machine.size(); p = p.parent_path())
            chmod(p.c_str(), 0755);
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
    }
    static std::string Key()
    {
        std::string key;
        KyrUcGeneratePcKey(key);
        return key;
    }

    std::string m_machine;
};

// SHA-1 of "SERIAL-42;4C4C4544-0031-3510-8052-B4C04F564432;", of "<machine id as UUID>;" and of "".
TEST_F(KyrUcPcKeyTest, GoldenKeysOfFixtureMachines)
{
    Write("/sys/class/dmi/id/board_serial", "SERIAL-42\n", 0444);
    Write("/sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f564432\n", 0444);
    EXPECT_EQ(Key(), "DC2D97C358C2C7CAEC0F5C42B2A68BD6AAFAB75E");

    std::filesystem::remove_all(m_machine + "/sys");
    Write("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", 0444);
    EXPECT_EQ(Key(), "22F29E8633B9C18B33447605835AAF544C72D833");

    std::filesystem::remove_all(m_machine + "/etc");
    EXPECT_EQ(Key(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

// The kernel lets only root read the serial number and the product UUID: the key must not depend
// on who asks.
TEST_F(KyrUcPcKeyTest, SameKeyForRootAndOtherUsers)
{
    if (!KyrTestCanActAsNobody())
        GTEST_SKIP() << "needs root to act as user nobody";
    // Mode 0400 keeps these two from nobody, while the machine id below is readable by both. A key
    // built from whatever the caller can read would differ between the two.
    Write("/sys/class/dmi/id/board_serial", "ROOT-ONLY-SERIAL\n", 0400);
    Write("/sys/class/dmi/id/product_uuid", "4c4c4544-0031-3510-8052-b4c04f564432\n", 0400);
    Write("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", 0444);
    std::string asRoot = Key();
    std::string asNobody;
    ASSERT_TRUE(KyrTestRunAsNobody([] { return Key(); }, asNobody));
    EXPECT_EQ(asRoot, asNobody);
    EXPECT_EQ(asRoot.size(), 40u);
}

} // namespace
