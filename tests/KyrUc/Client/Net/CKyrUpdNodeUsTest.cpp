// The update-server node: the bytes of the calls it sends (and the game-master node's one), the
// account of requested blocks that paces the download, blocks of equal content requested
// together, and the failures of a request.

#include <algorithm>

#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "tests/KyrUc/Client/Net/KyrUpdNetFixture.h"

namespace {

using namespace KyrUpdNetTest;

constexpr int kBlock = 64;
constexpr int kUnit = 16;

std::vector<char> Hash(char fill) { return std::vector<char>(20, fill); }

// The bytes in hex without separators.
std::string Hex(const std::vector<char>& bytes)
{
    std::string text = ToHex(bytes);
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The unit index -1 as the RPC serializer writes it: the unsigned value with all 32 bits set.
const char* const kAllUnits = "fcffffff07";

class CKyrUpdNodeUsTest : public CKyrUpdNetTest
{
protected:
    // A build of one file: blocks 0 and 1 of equal content, block 2 different and short (22 bytes),
    // so 4, 4 and 2 transfer units.
    void SetBuild()
    {
        std::vector<char> content = Content(64, 1);
        std::vector<char> tail = Content(86, 2);
        content.insert(content.end(), content.begin(), content.end());
        content.insert(content.end(), tail.begin(), tail.begin() + 22);
        m_build = MakeBuild(kBlock, kUnit, {{L"Game\\a.pak", content}});
        CKyrBuildInfo::TFileList files;
        ASSERT_TRUE(m_build->GetFilesOfApps({3}, files));
        m_file = files.front();
        m_fakes->m_storage->m_validBuildInfo = m_build;
    }
    CKyrSmartPtr<CKyrRefTarget> Block(int index) { return new CKyrUpdClientMissingBlock(m_file, index); }
    std::vector<char> HashOf(int index)
    {
        return std::vector<char>(m_file->m_hashes.begin() + index * 20, m_file->m_hashes.begin() + index * 20 + 20);
    }

    CKyrSmartPtr<CKyrBuildInfo> m_build;
    CKyrSmartPtr<CKyrBuildInfoUpdatingFile> m_file;
};

TEST_F(CKyrUpdNodeUsTest, CallsLeaveInTheWireFormOfTheUpdateProtocol)
{
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    CKyrSmartPtr<CNodeGm> gm(new CNodeGm(nullptr, nullptr));
    gm->Bind();
    struct SCase
    {
        const char* name;
        std::function<bool()> send;
        std::string hex; // call header, then the arguments
    };
    CKyrRpcArgs::CUsTransferUnitInfo a;
    a.m_hash = Hash('\x11');
    a.m_transferUnitIndex = -1;
    CKyrRpcArgs::CUsTransferUnitInfo b = a;
    b.m_hash = Hash('\x22');
    CKyrRpcArgs::CUpdatableApplication app;
    app.m_updAppId = 4;
    const std::string h1 = Hex(Hash('\x11'));
    const std::string h2 = Hex(Hash('\x22'));
    const std::vector<SCase> cases = {
        // Class 0 with 6 bits and ten procedure bits: two header bytes.
        {"GetData", [&] { return node->SendGetData(std::vector<CKyrRpcArgs::CUsTransferUnitInfo>{a, b}, false); },
         "c001" "10" "a0" + h1 + kAllUnits + "a0" + h2 + kAllUnits + "00"},
        {"CancelDownload", [&] { return node->SendCancelDownload(); }, "4000"},
        {"GetMorePeers", [&] { return node->SendGetMorePeers(); }, "4001"},
        {"SetMyModeWhenStopping", [&] { return node->SendSetMyMode(false, false, std::string(), 0, false); },
         "0001" "0000" "00" "00" "00"},
        {"GetBuildInfoWithoutLoadedHash",
         [&] { return node->SendGetBuildInfo(std::vector<CKyrRpcArgs::CUpdatableApplication>{app}, CKyrRpcArgs::CUsHash()); },
         "c000" "08" "20" "00"},
        {"Statistics", [&] { return node->SendStatistics(1, 2); }, "8001" "08" "10"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = node->Sent().size();
        ASSERT_TRUE(c.send());
        ASSERT_EQ(node->Sent().size(), before + 1);
        EXPECT_EQ(Hex(node->Sent().back()), c.hex);
    }
    // Class 45 with 7 bits and one procedure bit: one header byte, no arguments.
    ASSERT_TRUE(gm->SendGetServers());
    ASSERT_EQ(gm->Sent().size(), 1u);
    EXPECT_EQ(Hex(gm->Sent()[0]), "2d");
}

TEST_F(CKyrUpdNodeUsTest, AGetDataListOverTheRecordLimitIsNotSent)
{
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    CKyrRpcArgs::CUsTransferUnitInfo unit;
    unit.m_hash = Hash('\x33');
    unit.m_transferUnitIndex = -1;
    std::vector<CKyrRpcArgs::CUsTransferUnitInfo> units(102400, unit);
    EXPECT_TRUE(node->SendGetData(units, false));
    units.push_back(unit);
    EXPECT_FALSE(node->SendGetData(units, false));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("numElements <= m_maxItemsDerived"), 1);
    EXPECT_EQ(node->Sent().size(), 1u);
}

TEST_F(CKyrUpdNodeUsTest, ABlockIsStruckOffWhenItsLastUnitArrivesInAnyOrder)
{
    SetBuild();
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    ASSERT_TRUE(node->SendRequest({Block(0), Block(2)}));
    ASSERT_EQ(node->Sent().size(), 1u);
    EXPECT_EQ(Hex(node->Sent()[0]),
              "c001" "10" "a0" + Hex(HashOf(0)) + kAllUnits + "a0" + Hex(HashOf(2)) + kAllUnits + "00");
    EXPECT_EQ(node->GetNumBlocksRequested(), 2);

    for (int unit : {3, 1, 0}) {
        EXPECT_TRUE(node->DataUnitIsReceived(HashOf(0), unit));
        EXPECT_EQ(node->GetNumBlocksRequested(), 2);
    }
    EXPECT_TRUE(node->DataUnitIsReceived(HashOf(0), 2));
    EXPECT_EQ(node->GetNumBlocksRequested(), 1);

    // Block 2 is 22 bytes: two units, the second short.
    EXPECT_TRUE(node->DataUnitIsReceived(HashOf(2), 1));
    EXPECT_TRUE(node->DataUnitIsReceived(HashOf(2), 1));
    EXPECT_EQ(Logged("Data unit is received that was not requested. unitIndex; 1"), 1);
    EXPECT_TRUE(node->DataUnitIsReceived(HashOf(2), 2));
    EXPECT_EQ(Logged("Data unit is received that was not requested. unitIndex; 2"), 1);
    EXPECT_TRUE(node->DataUnitIsReceived(HashOf(2), 0));
    EXPECT_EQ(node->GetNumBlocksRequested(), 0);

    EXPECT_TRUE(node->DataUnitIsReceived(Hash('\x44'), 0));
    EXPECT_EQ(Logged("Data block is received that was not requested. unitIndex; 0"), 1);
    EXPECT_EQ(Error(), -1);
}

TEST_F(CKyrUpdNodeUsTest, BlocksOfEqualContentRequestedTogetherAreBothCompletedWhateverTheOrderOfUnits)
{
    SetBuild();
    Start();
    ASSERT_EQ(HashOf(0), HashOf(1));
    struct SCase
    {
        const char* name;
        std::vector<int> units; // arrival order of the units of both requests
    };
    for (const SCase& c : {SCase{"OneAfterTheOther", {0, 1, 2, 3, 0, 1, 2, 3}},
                           SCase{"Interleaved", {0, 0, 1, 1, 2, 2, 3, 3}},
                           SCase{"Mixed", {3, 0, 3, 2, 1, 0, 2, 1}}}) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
        ASSERT_TRUE(node->SendRequest({Block(0), Block(1)}));
        for (int unit : c.units)
            EXPECT_TRUE(node->DataUnitIsReceived(HashOf(0), unit));
        EXPECT_EQ(node->GetNumBlocksRequested(), 0) << "a request stayed outstanding";
        EXPECT_EQ(Logged("was not requested"), 0);
        // A third copy of a unit is expected by nobody.
        EXPECT_TRUE(node->DataUnitIsReceived(HashOf(0), 0));
        EXPECT_EQ(Logged("Data block is received that was not requested. unitIndex; 0"), 1);
    }
}

TEST_F(CKyrUpdNodeUsTest, ARequestThatCannotBeBuiltSendsNothing)
{
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    SetBuild();
    m_fakes->m_storage->m_validBuildInfo = nullptr;
    EXPECT_FALSE(node->SendRequest({Block(0)}));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("buildInfo != NULL"), 1);
    EXPECT_EQ(node->GetNumBlocksRequested(), 0);

    // A block beyond the file: what was recorded before it stays, nothing leaves.
    m_fakes->m_storage->m_validBuildInfo = m_build;
    EXPECT_FALSE(node->SendRequest({Block(0), Block(3)}));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_blockIndex < numBlocksInFile"), 1);
    EXPECT_TRUE(node->Sent().empty());
    EXPECT_EQ(Error(), -1);
}

TEST_F(CKyrUpdNodeUsTest, ARequestThatCannotBeSentIsANetworkErrorAndStaysCounted)
{
    SetBuild();
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    node->m_sendResult = false;
    EXPECT_FALSE(node->SendRequest({Block(0), Block(2)}));
    EXPECT_EQ(Error(), E::NETWORK_ERROR);
    EXPECT_EQ(node->GetNumBlocksRequested(), 2);
}

TEST_F(CKyrUpdNodeUsTest, TheEngineReachesTheNodeOnlyWhileItLives)
{
    SetBuild();
    Start();
    CKyrSmartPtr<CNodeUs> node = MakeNodeUs();
    node->OnInitialized();
    CKyrSmartPtr<IKyrUpdNodeUs> link = m_engine->GetNodeUs();
    ASSERT_TRUE(link);
    EXPECT_EQ(link.Get(), node->GetLink());
    ASSERT_TRUE(link->SendRequest({Block(2)}));
    EXPECT_EQ(link->GetNumBlocksRequested(), 1);
    EXPECT_TRUE(link->CancelDownload());
    EXPECT_EQ(Hex(node->Sent().back()), "4000");
    link->GetP2PSystem().Start();
    EXPECT_EQ(static_cast<KyrUpdTest::CFakeP2PSystem&>(node->GetP2PSystem()).m_starts, 1);

    // Dropped by its connection: a link still held fails politely, and the engine's reference
    // expires with the last holder of the link.
    node = nullptr;
    EXPECT_EQ(link->GetNumBlocksRequested(), 0);
    EXPECT_FALSE(link->CancelDownload());
    link->GetP2PSystem().Stop();
    std::wstring description, friendlyName;
    int ifType = 0;
    std::string ip;
    EXPECT_FALSE(link->GetConnectionInfo(description, friendlyName, ifType, ip));
    link = nullptr;
    EXPECT_FALSE(m_engine->GetNodeUs());
}

} // namespace
