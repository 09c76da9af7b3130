// Whole updates against the test update server over loopback.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

namespace {

using namespace KyrUpdScenario;

class KyrUpdScenarioTest : public CKyrUpdScenarioTest
{
protected:
    // A launcher file, two game files (one of several blocks with a short last one) in folders.
    void SmallBuild()
    {
        AddBuildFile("KyrTools/Launcher.bin", Content(150, 1));
        AddBuildFile("Game/data.pak", Content(1000, 2));
        AddBuildFile("Game/Maps/one.map", Content(64, 3));
        AddBuildFile("readme.txt", Content(5, 4));
    }
};

TEST_F(KyrUpdScenarioTest, AFreshInstallBringsAnEmptyFolderToTheBuild)
{
    // The launcher's own part is empty: nothing to restart for.
    m_cfg.m_updaterFiles.clear();
    PresetRedist();
    SmallBuild();
    PublishAndStart();
    EXPECT_EQ(RunUpdate(Params()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
}

} // namespace
