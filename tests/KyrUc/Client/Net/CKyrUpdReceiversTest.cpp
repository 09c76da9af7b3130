// The receivers of the servers' calls as the engine's RPC handler finds them: each call arrives as the
// bytes its sender writes and changes the storage, the peers, the node's account and the waiting
// events; the game-master's answer reaches the window as one event.

#include "KyrUc/Client/CKyrRpcGmUcImpl.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/CKyrUpdNetContainer.h"
#include "KyrUc/Client/CKyrUpdRpcHandler.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "tests/KyrUc/Client/Net/KyrUpdNetFixture.h"
#include "Platform/KyrWaitable.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "tests/Support/CKyrTestRsaKey.h"

#include <unistd.h>

namespace {

using namespace KyrUpdNetTest;

// The server's ends of both interfaces, writing the calls as bytes.
class CUsSide : public CCapturing<CKyrRouterNode>, public CKyrRpc::CUsUc<CKyrRouterNode, 0>
{
public:
    CUsSide() : CCapturing<CKyrRouterNode>(nullptr, 6), CKyrRpc::CUsUc<CKyrRouterNode, 0>(nullptr) {}
};
class CGmSide : public CCapturing<CKyrRouterNode>, public CKyrRpc::CGmUc<CKyrRouterNode, 0>
{
public:
    CGmSide() : CCapturing<CKyrRouterNode>(nullptr, 6), CKyrRpc::CGmUc<CKyrRouterNode, 0>(nullptr) {}
};

class CWindow : public IKyrUcDialog
{
public:
    void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) override { m_events.push_back(std::move(event)); }
    std::vector<std::unique_ptr<CKyrUcNetEvent>> m_events;
};

bool IsSet(HANDLE event) { return KyrWaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

class CKyrUpdReceiversTest : public CKyrUpdNetTest
{
protected:
    void SetUp() override
    {
        CKyrUpdNetTest::SetUp();
        m_us = new CUsSide();
        m_us->CKyrRpc::CUsUc<CKyrRouterNode, 0>::SetRpcTransport(m_us.Get());
        m_gm = new CGmSide();
        m_gm->CKyrRpc::CGmUc<CKyrRouterNode, 0>::SetRpcTransport(m_gm.Get());
        CKyrUcNetEvent::SetMainDialog(&m_window);
        m_gmImpl = new CKyrRpcGmUcImpl();
        m_params.m_rpcImpls = {m_gmImpl.Get()};
        // The builds below hold application 3 only.
        m_params.m_updaterAppId = 3;
    }
    void TearDown() override
    {
        CKyrUpdNetTest::TearDown();
        CKyrUcNetEvent::SetMainDialog(nullptr);
    }
    void Start()
    {
        CKyrUpdNetTest::Start();
        m_handler = new CKyrUpdRpcHandler(nullptr, m_engine.Get());
        m_node = MakeNodeUs();
    }
    // Runs the last call the server side wrote through the handler's receiver of its class; the
    // header is one byte for the game-master interface and two for the update-server one.
    bool Deliver(CKyrRouterNode* sender, int classId)
    {
        std::vector<char> call = classId == 46 ? m_gm->Sent().back() : m_us->Sent().back();
        const int header = classId == 46 ? 1 : 2;
        const int proc = classId == 46 ? 0 : static_cast<int>(static_cast<unsigned char>(call[0]) >> 6) |
                                                 (static_cast<unsigned char>(call[1]) << 2);
        std::vector<char> args(call.begin() + header, call.end());
        CKyrSerMemReaderStatic reader(args.data(), static_cast<int>(args.size()));
        reader.SetBlockLimit(static_cast<int>(args.size()));
        CKyrRpcOwner* impl = m_handler->GetRpcImpl(classId);
        return impl != nullptr && impl->ExecRpcCall(proc, sender, reader);
    }
    // Starts with a valid build of one file of that size (blocks of 64, units of 16) whose first
    // block the node has requested; gives the file's block hashes.
    std::vector<char> StartWithTheFirstBlockRequested(int fileSize)
    {
        CKyrSmartPtr<CKyrBuildInfo> build = MakeBuild(64, 16, {{L"Game\\a.pak", Content(fileSize, 1)}});
        CKyrBuildInfo::TFileList files;
        EXPECT_TRUE(build->GetFilesOfApps({3}, files));
        m_fakes->m_storage->m_validBuildInfo = build;
        Start();
        EXPECT_TRUE(m_node->SendRequest({new CKyrUpdClientMissingBlock(files.front(), 0)}));
        return files.front()->m_hashes;
    }
    std::vector<CKyrRpcArgs::CNetAddress> Peers(int count)
    {
        std::vector<CKyrRpcArgs::CNetAddress> peers(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            peers[static_cast<size_t>(i)].m_host = "10.0.0." + std::to_string(i + 1);
            peers[static_cast<size_t>(i)].m_port = 7000 + i;
        }
        return peers;
    }

    CKyrSmartPtr<CUsSide> m_us;
    CKyrSmartPtr<CGmSide> m_gm;
    CWindow m_window;
    CKyrSmartPtr<CKyrRpcGmUcImpl> m_gmImpl;
    CKyrSmartPtr<CKyrUpdRpcHandler> m_handler;
    CKyrSmartPtr<CNodeUs> m_node;
};

TEST_F(CKyrUpdReceiversTest, TheHandlerFindsTheUpdateReceiverAndTheFurtherOnesByClass)
{
    Start();
    EXPECT_EQ(m_handler->GetRpcImpl(1), &m_handler->GetUsUcImpl());
    EXPECT_EQ(m_handler->GetRpcImpl(46), m_gmImpl.Get());
    EXPECT_EQ(m_handler->GetRpcImpl(45), nullptr);
    EXPECT_EQ(m_handler->GetRpcImpl(0), nullptr);

    m_params.m_rpcImpls.clear();
    m_engine->Shutdown();
    CKyrUpdNetTest::Start();
    CKyrUpdRpcHandler bare(nullptr, m_engine.Get());
    EXPECT_EQ(bare.GetRpcImpl(46), nullptr);
}

TEST_F(CKyrUpdReceiversTest, BuildInfoIsVerifiedSavedAndHandedToTheStorage)
{
    CKyrTestRsaKey key(1024);
    ASSERT_TRUE(key.IsValid());
    m_params.m_buildInfoPublicKey = key.PublicKeyBlob();
    Start();
    CKyrSmartPtr<CKyrBuildInfo> build = MakeBuild(64, 16, {{L"Game\\a.pak", Content(100, 1)}});
    CKyrRpcArgs::CUsBuildInfo image;
    ASSERT_TRUE(build->Pack(true, image.m_data));
    std::vector<char> unsignedImage = image.m_data;
    ASSERT_TRUE(CKyrBuildInfo::AppendSignature(image.m_data, key.SignSha1(image.m_data.data(), image.m_data.size())));
    auto& storage = *m_fakes->m_storage;

    // Current on the launcher: the image is not looked at; ten peers are only counted.
    storage.SetLoadedBuildInfo(build.Get());
    ASSERT_TRUE(m_us->SendBuildInfo(true, CKyrRpcArgs::CUsBuildInfo(), Peers(10)));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    ASSERT_EQ(storage.m_downloaded.size(), 1u);
    EXPECT_FALSE(storage.m_downloaded[0].first);
    EXPECT_TRUE(storage.m_downloaded[0].second);
    EXPECT_TRUE(IsSet(storage.GetBuildInfoIsReceivedEvent()));
    EXPECT_TRUE(m_fakes->m_p2pDb->m_peers.empty());
    EXPECT_EQ(Logged("BuildInfo(), hashIsValid: 1, buildInfoSize: 0, peers: 10"), 1);
    storage.m_buildInfoEvent->Reset();

    // A signed image: read, saved byte for byte, handed over.
    ASSERT_TRUE(m_us->SendBuildInfo(false, image, std::vector<CKyrRpcArgs::CNetAddress>()));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    ASSERT_EQ(storage.m_downloaded.size(), 2u);
    ASSERT_TRUE(storage.m_downloaded[1].first);
    EXPECT_EQ(storage.m_downloaded[1].first->m_transferUnitSize, 16);
    EXPECT_FALSE(storage.m_downloaded[1].second);
    EXPECT_EQ(ReadRootFile("KyrTools/KyrBuildInfo.dat"), image.m_data);
    storage.m_buildInfoEvent->Reset();

    // Unsigned where a signature is required: UNKNOWN_ERROR, the storage hears nothing.
    CKyrRpcArgs::CUsBuildInfo bare;
    bare.m_data = unsignedImage;
    ASSERT_TRUE(m_us->SendBuildInfo(false, bare, std::vector<CKyrRpcArgs::CNetAddress>()));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_EQ(storage.m_downloaded.size(), 2u);
    EXPECT_FALSE(IsSet(storage.GetBuildInfoIsReceivedEvent()));
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    EXPECT_EQ(ReadRootFile("KyrTools/KyrBuildInfo.dat"), image.m_data);
}

TEST_F(CKyrUpdReceiversTest, DataSavesEachUnitStrikesItOffAndStopsAtTheFirstUnitTheStorageCannotKeep)
{
    const std::vector<char> hashes = StartWithTheFirstBlockRequested(64);
    std::vector<char> hash(hashes.begin(), hashes.begin() + 20);
    std::vector<CKyrRpcArgs::CUsTransferUnit> units(3);
    for (int i = 0; i < 3; ++i) {
        units[static_cast<size_t>(i)].m_hash = hash;
        units[static_cast<size_t>(i)].m_transferUnitIndex = i;
        units[static_cast<size_t>(i)].m_data = Content(16, static_cast<uint32_t>(i));
    }
    auto& storage = *m_fakes->m_storage;
    storage.m_saveResults = {true, false, true};
    ASSERT_TRUE(m_us->SendData(units));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_EQ(storage.m_savedUnits, (std::vector<int>{0, 1}));
    EXPECT_EQ(Error(), E::FILE_ERROR);
    EXPECT_EQ(storage.m_dataEventSets.load(), 1);
    // Unit 0 was struck off, 1 to 3 are still expected.
    for (int unit : {1, 2, 3})
        m_node->DataUnitIsReceived(hash, unit);
    EXPECT_EQ(m_node->GetNumBlocksRequested(), 0);
    EXPECT_EQ(Logged("not requested"), 0);
}

// A build the connection cannot carry, or a "current" answer to a launcher that holds no build, ends
// the run at once with a line that names why; nothing is saved or handed over.
TEST_F(CKyrUpdReceiversTest, BuildInfoThatCannotBeUsedIsRefusedWithItsCause)
{
    m_params.m_checkBuildInfoSignature = false;
    const int limit = m_params.m_usCfg.m_iNetPacketMaxSizeWithNode;
    struct SCase
    {
        const char* what;
        int unitSize;     // of the build sent, or of the installed build when current
        bool current;     // the server calls the installed build current
        bool installed;   // the launcher holds a build
        const char* line; // empty: accepted
        int appId = 3;    // of the build sent, or of the installed build when current
    };
    const SCase cases[] = {
        {"a unit that fits a frame with its call", limit - 64, false, false, ""},
        {"a unit of the frame limit", limit, false, false,
         "Build info is refused: transfer unit size 1048576 and the Data call's own 64 bytes exceed the "
         "connection's packet limit of 1048576 bytes"},
        {"current, installed build with a unit of the frame limit", limit, true, true,
         "Build info is refused: transfer unit size 1048576"},
        {"current without an installed build", 16, true, false,
         "Build info is refused: the server calls the build current, but none is installed"},
        {"current with an installed build", 16, true, true, ""},
        {"a build of other applications", 16, false, false,
         "Build info is refused: the build holds applications 9, the launcher updates applications 3", 9},
        {"current, an installed build of other applications", 16, true, true,
         "Build info is refused: the build holds applications 9, the launcher updates applications 3", 9},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_engine->Shutdown();
        Start();
        KyrTestEnv().Capture().Clear();
        unlink(RootPath("KyrTools/KyrBuildInfo.dat").c_str());
        auto& storage = *m_fakes->m_storage;
        storage.m_downloaded.clear();
        storage.SetLoadedBuildInfo(nullptr);
        CKyrSmartPtr<CKyrBuildInfo> build =
            MakeBuild(4 * c.unitSize, c.unitSize, {{L"Game\\a.pak", Content(100, 1)}}, c.appId);
        CKyrRpcArgs::CUsBuildInfo image;
        ASSERT_TRUE(build->Pack(false, image.m_data));
        if (c.installed) {
            CKyrSmartPtr<CKyrBuildInfo> installed = new CKyrBuildInfo();
            ASSERT_TRUE(installed->Unpack(image.m_data));
            storage.SetLoadedBuildInfo(installed.Get());
        }
        ASSERT_TRUE(m_us->SendBuildInfo(c.current, c.current ? CKyrRpcArgs::CUsBuildInfo() : image,
                                        std::vector<CKyrRpcArgs::CNetAddress>()));
        EXPECT_TRUE(Deliver(m_node.Get(), 1));
        const bool refused = *c.line != '\0';
        EXPECT_EQ(Error(), refused ? E::UNKNOWN_ERROR : -1);
        EXPECT_EQ(storage.m_downloaded.size(), refused ? 0u : 1u);
        EXPECT_EQ(ReadRootFile("KyrTools/KyrBuildInfo.dat").empty(), refused || c.current);
        if (refused) {
            EXPECT_EQ(Logged(c.line), 1);
        }
    }
}

// Only units the node waits for reach the storage: a block never asked for, or a unit that already
// came, is logged as not requested and not stored.
TEST_F(CKyrUpdReceiversTest, UnitsNotRequestedAreRefusedNotStored)
{
    const std::vector<char> hashes = StartWithTheFirstBlockRequested(128);
    std::vector<char> requested(hashes.begin(), hashes.begin() + 20);
    std::vector<char> other(hashes.begin() + 20, hashes.begin() + 40);
    std::vector<CKyrRpcArgs::CUsTransferUnit> units(4);
    const std::pair<const std::vector<char>*, int> sent[] = {{&other, 0}, {&requested, 1}, {&requested, 1}, {&other, 3}};
    for (size_t i = 0; i < units.size(); ++i) {
        units[i].m_hash = *sent[i].first;
        units[i].m_transferUnitIndex = sent[i].second;
        units[i].m_data = Content(16, static_cast<uint32_t>(i));
    }
    ASSERT_TRUE(m_us->SendData(units));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_EQ(m_fakes->m_storage->m_savedUnits, (std::vector<int>{1}));
    EXPECT_EQ(Logged("Data block is received that was not requested. unitIndex; "), 2);
    EXPECT_EQ(Logged("Data unit is received that was not requested. unitIndex; 1"), 1);
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(m_fakes->m_storage->m_dataEventSets.load(), 1);
}

TEST_F(CKyrUpdReceiversTest, PeersRepliesAndTheCastOfTheSender)
{
    Start();
    ASSERT_TRUE(m_us->SendPeers(Peers(2)));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_EQ(m_fakes->m_p2pDb->m_peers, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
    ASSERT_TRUE(m_us->SendPeers(std::vector<CKyrRpcArgs::CNetAddress>()));
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_EQ(Logged("Peers(), peers: 0"), 1);
    EXPECT_EQ(m_fakes->m_p2pDb->m_peers.size(), 2u);

    EXPECT_FALSE(IsSet(m_engine->GetCancelReplyEvent().GetHandle()));
    ASSERT_TRUE(m_us->SendCancelDownloadReply());
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_TRUE(IsSet(m_engine->GetCancelReplyEvent().GetHandle()));
    EXPECT_FALSE(IsSet(m_engine->GetDumpsReplyEvent().GetHandle()));
    ASSERT_TRUE(m_us->SendUploadCrashDumpsReply());
    EXPECT_TRUE(Deliver(m_node.Get(), 1));
    EXPECT_TRUE(IsSet(m_engine->GetDumpsReplyEvent().GetHandle()));

    // From a node that is not the update server: refused before the receiver.
    CKyrSmartPtr<CNodeGm> gm(new CNodeGm(nullptr, nullptr));
    ASSERT_TRUE(m_us->SendPeers(Peers(1)));
    EXPECT_FALSE(Deliver(gm.Get(), 1));
    EXPECT_EQ(Logged("Failed to cast sender node."), 1);
    EXPECT_EQ(m_fakes->m_p2pDb->m_peers.size(), 2u);
}

TEST_F(CKyrUpdReceiversTest, TheGameMasterAnswerReachesTheWindowUnchanged)
{
    Start();
    CKyrSmartPtr<CNodeGm> gm(new CNodeGm(nullptr, nullptr));
    ASSERT_TRUE(m_gm->SendGetServersReply("rc.example", 7001, "", 0, "cs.example", 7003, 12, "pipe text"));
    // Seven class bits, no procedure bits set: one header byte.
    EXPECT_EQ(static_cast<unsigned char>(m_gm->Sent().back()[0]), 46);
    EXPECT_TRUE(Deliver(gm.Get(), 46));
    ASSERT_EQ(m_window.m_events.size(), 1u);
    const CKyrUcNetEvent& event = *m_window.m_events[0];
    EXPECT_EQ(event.m_kind, 8);
    EXPECT_EQ(event.m_rcHost, "rc.example");
    EXPECT_EQ(event.m_rcPort, 7001);
    EXPECT_EQ(event.m_ssHost, "");
    EXPECT_EQ(event.m_ssPort, 0);
    EXPECT_EQ(event.m_csHost, "cs.example");
    EXPECT_EQ(event.m_csPort, 7003);
    EXPECT_EQ(event.m_gamePipeNumber, 12);
    EXPECT_EQ(event.m_gamePipeText, "pipe text");
    EXPECT_EQ(Logged("GetServersReply from Gm: Rc=rc.example:7001, Ss=:0, Cs=cs.example:7003"), 1);

    // From the update-server node: refused, the window hears nothing.
    EXPECT_FALSE(Deliver(m_node.Get(), 46));
    EXPECT_EQ(m_window.m_events.size(), 1u);
}

TEST_F(CKyrUpdReceiversTest, TheContainerMakesTheEngineNodesAndReportsToTheEngine)
{
    Start();
    CKyrUpdNetContainer container(m_engine.Get());
    CKyrSmartPtr<CKyrRouterNode> gm = container.CreateNode(nullptr, 0);
    EXPECT_TRUE(dynamic_cast<CKyrUpdNodeGm*>(gm.Get()));
    CKyrSmartPtr<CKyrRouterNode> plain = container.CreateNode(nullptr, 4);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->GetNodeType(), 4);
    CKyrSmartPtr<CKyrRouterNode> us = container.CreateNode(nullptr, 5);
    ASSERT_TRUE(dynamic_cast<CKyrUpdNodeUs*>(us.Get()));
    us->OnInitialized();
    EXPECT_TRUE(m_engine->GetNodeUs());
    EXPECT_FALSE(container.CreateNode(nullptr, 7));
    EXPECT_EQ(Logged("Failed to create a node because its type is unknown: 7"), 1);
    EXPECT_TRUE(dynamic_cast<CKyrUpdRpcHandler*>(container.CreateRpcHandler().Get()));

    // A low-level update goes to the engine's store.
    CKyrSecurityPackets::TUpdateList items;
    CKyrSmartPtr<CKyrSecurityPackets::CUpdateItem> item(new CKyrSecurityPackets::CUpdateItem());
    item->m_name = "KyrTools\\launcher.bin";
    item->m_data = {'a', 'b'};
    items.push_back(item);
    container.OnUpdateReceived(items);
    CKyrUpdClientLowLevel::TFiles files;
    ASSERT_TRUE(m_engine->GetLowLevel().GetUpdate(files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front().m_name, "KyrTools\\launcher.bin");

    // Only the first error of a run counts: a broken protocol first.
    container.OnDisconnected(14);
    container.OnDisconnected(3);
    EXPECT_EQ(Error(), E::DISCONNECTED_PROT);
}

TEST_F(CKyrUpdReceiversTest, AnOrdinaryDisconnectionIsDisconnected)
{
    Start();
    CKyrUpdNetContainer container(m_engine.Get());
    container.OnDisconnected(3);
    EXPECT_EQ(Error(), E::DISCONNECTED);
}

} // namespace
