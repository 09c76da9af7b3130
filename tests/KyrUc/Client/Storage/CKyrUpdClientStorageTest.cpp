#include <gtest/gtest.h>

#include <random>

#include "KyrUc/Client/KyrUpdDataCall.h"
#include "Platform/KyrWaitable.h"
#include "tests/KyrUc/Client/Storage/KyrStorageFixture.h"

namespace {

typedef CKyrUpdClientStorage S;
typedef SKyrStorageFixture::TBlock TBlock;

// a.pak: four blocks (the last of 8 bytes); b.pak: a copy of a.pak's second block and 40 bytes of
// its own; Sub\c.pak: a copy of a.pak's last block. So blocks 1 and 4, and 3 and 6, share content.
std::vector<STestFile> FilesWithCopies()
{
    std::vector<char> a = Content(200, 1);
    std::vector<char> b(a.begin() + 64, a.begin() + 128);
    std::vector<char> own = Content(40, 2);
    b.insert(b.end(), own.begin(), own.end());
    return {{L"a.pak", a}, {L"b.pak", b}, {L"Sub\\c.pak", std::vector<char>(a.begin() + 192, a.end())}};
}

// A peer frame that any block of these builds passes.
constexpr int kAnyFrame = 1 << 20;

std::vector<STestFile> OneFileOfBlocks(int blocks) { return {{L"big.pak", Content(size_t(blocks) * 64, 5)}}; }

S::THashSet AllHashes(const SKyrStorageFixture& f)
{
    S::THashSet hashes;
    for (const TBlock& block : f.m_blocks)
        hashes.insert(f.Hash(block));
    return hashes;
}

bool IsSignalled(HANDLE event) { return KyrWaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

} // namespace

TEST(CKyrUpdClientStorage, RequestsTakeUnrequestedBlocksThenBlocksInFlightToPeers)
{
    SKyrStorageFixture f(OneFileOfBlocks(55));
    f.Start();
    // 25 blocks go to a peer that has them all.
    CKyrSmartPtr<CKyrTestPeerNode> peer = new CKyrTestPeerNode();
    for (int i = 0; i < 25; ++i) {
        std::vector<CKyrRpcArgs::CUsHash> asked;
        f.m_storage->P2pGetNextRequestForPeer(peer, AllHashes(f), asked);
        ASSERT_EQ(asked.size(), 1u);
    }
    EXPECT_EQ(f.Count(S::BLOCKS_REQUESTED_FROM_PEERS), 25);

    std::vector<TBlock> request = f.RequestFromUs(50);
    EXPECT_EQ(request.size(), 50u);
    EXPECT_EQ(f.Count(S::BLOCKS_NOT_REQUESTED), 0);
    EXPECT_EQ(f.Count(S::BLOCKS_REQUESTED_FROM_US), 30);
    EXPECT_EQ(f.Count(S::BLOCKS_REQUESTED_FROM_BOTH), 20);
    EXPECT_EQ(f.Count(S::BLOCKS_REQUESTED_FROM_PEERS), 5);
    // The unrequested blocks come first.
    auto where = f.Where();
    for (size_t i = 0; i < request.size(); ++i)
        EXPECT_EQ(where[request[i].Get()], i < 30 ? S::BLOCKS_REQUESTED_FROM_US : S::BLOCKS_REQUESTED_FROM_BOTH);
    f.CheckInvariants();

    int before = KyrTestEnv().ExpectKyrAssert("maxNumBlocksFromThisVec > 0");
    TKyrUpdBlockRequest none;
    EXPECT_FALSE(f.m_storage->GetNextRequestForUs(0, none));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("maxNumBlocksFromThisVec > 0"), before + 1);

    // Everything in flight: whatever is left in flight to peers only, then nothing.
    EXPECT_EQ(f.RequestFromUs(50).size(), 5u);
    EXPECT_TRUE(f.RequestFromUs(50).empty());
}

TEST(CKyrUpdClientStorage, EqualContentBlocksCompleteTogether)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start();
    ASSERT_EQ(f.m_blocks.size(), 7u);
    EXPECT_EQ(f.RequestFromUs(50).size(), 7u);

    // The units of a.pak's second block complete b.pak's first block too.
    ASSERT_TRUE(f.DeliverFromUs(f.m_blocks[1]));
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromUs(), 1);
    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 5);
    auto where = f.Where();
    EXPECT_EQ(where[f.m_blocks[1].Get()], S::BLOCKS_PRESENT);
    EXPECT_EQ(where[f.m_blocks[4].Get()], S::BLOCKS_PRESENT);
    f.CheckInvariants();

    // The server answers the copy's own request as well: nothing changes.
    ASSERT_TRUE(f.DeliverFromUs(f.m_blocks[4]));
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromUs(), 1);
    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 5);

    for (size_t i : {0, 2, 3, 5})
        ASSERT_TRUE(f.DeliverFromUs(f.m_blocks[i]));
    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 0);
    EXPECT_EQ(f.m_storage->GetSizeOfMissingBlocks(), 0);
    f.CheckInvariants();
    f.ExpectComplete();
}

// One copy in flight, the other not yet asked for: a unit reaches both, each with the whole payload.
TEST(CKyrUpdClientStorage, EqualContentBlocksInDifferentContainersBothTakeTheUnits)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start();
    const CKyrUpdClientMissingBlock* a = f.m_blocks[1].Get();
    const CKyrUpdClientMissingBlock* b = f.m_blocks[4].Get();
    auto split = [&] {
        auto where = f.Where();
        return (where[a] == S::BLOCKS_NOT_REQUESTED) != (where[b] == S::BLOCKS_NOT_REQUESTED);
    };
    for (size_t i = 0; i < f.m_blocks.size() && !split(); ++i)
        f.RequestFromUs(1);
    ASSERT_TRUE(split());

    ASSERT_TRUE(f.DeliverFromUs(f.m_blocks[1]));
    auto where = f.Where();
    EXPECT_EQ(where[a], S::BLOCKS_PRESENT);
    EXPECT_EQ(where[b], S::BLOCKS_PRESENT);
    f.CheckInvariants();
}

// Units that do not add up to the block's hash never reach the work copy: the block goes back to be
// requested again and the call still succeeds, so the download goes on.
TEST(CKyrUpdClientStorage, CorruptBlockFromTheServerIsRequestedAgain)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start();
    std::vector<TBlock> first = f.RequestFromUs(50);
    EXPECT_TRUE(f.DeliverFromUs(f.m_blocks[1], 2));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Block from the update server does not match its hash"));
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromUs(), 0);
    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 7);
    auto where = f.Where();
    EXPECT_EQ(where[f.m_blocks[1].Get()], S::BLOCKS_NOT_REQUESTED);
    EXPECT_EQ(where[f.m_blocks[4].Get()], S::BLOCKS_NOT_REQUESTED);
    EXPECT_EQ(f.m_blocks[1]->GetNumUnits(), 0);
    std::vector<char> workCopy = ReadRootFile("a.pak.kyrupd");
    EXPECT_EQ(workCopy, std::vector<char>(workCopy.size(), 0));
    f.CheckInvariants();

    // Asked again, delivered correctly, written.
    std::vector<TBlock> again = f.RequestFromUs(50);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(f.DeliverFromUs(f.m_blocks[1]));
    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 5);
    f.CheckInvariants();
}

TEST(CKyrUpdClientStorage, RefusedUnitsFailTheCall)
{
    SKyrStorageFixture f(FilesWithCopies());
    CKyrSmartPtr<CKyrUpdClientMissingBlock> block = f.m_blocks[0];
    int before = KyrTestEnv().ExpectKyrAssert("buildInfo != NULL");
    EXPECT_FALSE(f.m_storage->SaveReceivedDataFromUs(f.Hash(block), 0, f.Unit(block, 0)));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("buildInfo != NULL"), before + 1);

    f.Start();
    EXPECT_FALSE(f.m_storage->SaveReceivedDataFromUs(f.Hash(block), -1, f.Unit(block, 0)));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Transfer unit is refused: index -1 is out of range"), 1);
    EXPECT_FALSE(f.m_storage->SaveReceivedDataFromUs(f.Hash(block), 0, std::vector<char>(3)));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Transfer unit is refused: size 3, expected: "), 1);
    // A hash that names no missing block changes nothing.
    EXPECT_TRUE(f.m_storage->SaveReceivedDataFromUs(std::vector<char>(20, 1), 0, f.Unit(block, 0)));
    f.CheckInvariants();

    // A work copy that cannot be written fails the call and keeps the block missing.
    std::remove(RootPath("a.pak.kyrupd").c_str());
    EXPECT_FALSE(f.DeliverFromUs(f.m_blocks[0]));
    EXPECT_EQ(f.Count(S::BLOCKS_PRESENT), 0);
}

TEST(CKyrUpdClientStorage, PeerExchange)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start({0, 2});
    std::vector<char> tooShort(19, 0);
    bool isMissing = false;
    EXPECT_FALSE(f.m_storage->P2pIsValidHash(tooShort, isMissing));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Hash size is invalid: 19"));
    ASSERT_TRUE(f.m_storage->P2pIsValidHash(f.Hash(f.m_blocks[0]), isMissing));
    EXPECT_FALSE(isMissing);
    ASSERT_TRUE(f.m_storage->P2pIsValidHash(f.Hash(f.m_blocks[1]), isMissing));
    EXPECT_TRUE(isMissing);
    EXPECT_FALSE(f.m_storage->P2pIsValidHash(std::vector<char>(20, 3), isMissing));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Hash is not found"));

    // Announcements: the two held blocks, as 20 or fewer are missing.
    std::vector<CKyrRpcArgs::CUsHash> announced;
    int walked = 0;
    f.m_storage->P2pGetNewBlocksForPeer(0, kAnyFrame, announced, walked);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(walked, 2);
    EXPECT_EQ(announced[0].m_hash, f.Hash(f.m_blocks[0]));
    EXPECT_EQ(announced[1].m_hash, f.Hash(f.m_blocks[2]));
    f.m_storage->P2pGetNewBlocksForPeer(2, kAnyFrame, announced, walked);
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(walked, 0);

    // A peer that has none of the unrequested blocks is asked nothing.
    CKyrSmartPtr<CKyrTestPeerNode> peer = new CKyrTestPeerNode();
    std::vector<CKyrRpcArgs::CUsHash> asked;
    f.m_storage->P2pGetNextRequestForPeer(peer, {std::vector<char>(20, 3)}, asked);
    EXPECT_TRUE(asked.empty());
    // One that has b.pak's last block is asked for it.
    const TBlock& wanted = f.m_blocks[5];
    f.m_storage->P2pGetNextRequestForPeer(peer, {f.Hash(wanted)}, asked);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].m_hash, f.Hash(wanted));
    EXPECT_EQ(f.Where()[wanted.Get()], S::BLOCKS_REQUESTED_FROM_PEERS);
    EXPECT_EQ(wanted->GetNumRequesters(), 1);

    // Its data from the peer is written and the block is held.
    ASSERT_TRUE(f.m_storage->P2pSaveBlock(f.Hash(wanted), f.Data(wanted)));
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromPeers(), 1);
    EXPECT_EQ(f.Where()[wanted.Get()], S::BLOCKS_PRESENT);
    f.CheckInvariants();

    // A held block is served to peers from its work copy, cut into units; it counts as sent once
    // the link says it went out.
    std::vector<CKyrRpcArgs::CUsTransferUnit> units;
    ASSERT_TRUE(f.m_storage->P2pGetDataForPeer(f.Hash(wanted), units));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[2].m_data, f.Unit(wanted, 2));
    EXPECT_EQ(f.m_storage->GetBlocksSentToPeers(), 0);
    f.m_storage->P2pBlockSent();
    EXPECT_EQ(f.m_storage->GetBlocksSentToPeers(), 1);
    EXPECT_FALSE(f.m_storage->P2pGetDataForPeer(f.Hash(f.m_blocks[1]), units));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Requested block is not found"));

    int before = KyrTestEnv().ExpectKyrAssert("!_hash.empty() && !_data.empty()");
    EXPECT_FALSE(f.m_storage->P2pSaveBlock(f.Hash(wanted), {}));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!_hash.empty() && !_data.empty()"), before + 1);
}

TEST(CKyrUpdClientStorage, AnnouncementsWaitForTenBlocksWhileManyAreMissing)
{
    SKyrStorageFixture f(OneFileOfBlocks(120));
    std::set<size_t> held;
    for (size_t i = 0; i < 5; ++i)
        held.insert(i);
    f.Start(held); // 5 held, 115 missing
    std::vector<CKyrRpcArgs::CUsHash> announced;
    int walked = 0;
    f.m_storage->P2pGetNewBlocksForPeer(0, kAnyFrame, announced, walked);
    EXPECT_TRUE(announced.empty());
    // 100 more arrive; 15 remain missing.
    std::vector<TBlock> request = f.RequestFromUs(100);
    for (const TBlock& block : request)
        ASSERT_TRUE(f.DeliverFromUs(block));
    f.m_storage->P2pGetNewBlocksForPeer(100, kAnyFrame, announced, walked);
    EXPECT_EQ(announced.size(), 5u);
    f.m_storage->P2pGetNewBlocksForPeer(0, kAnyFrame, announced, walked);
    EXPECT_EQ(announced.size(), 105u);
}

// Blocks of 64 bytes in units of 16 take 224 bytes in a Data call, the 8-byte tail 72: with a peer
// frame of 200 bytes only the tail is offered, and the batch still counts every block it passed.
TEST(CKyrUpdClientStorage, ABlockAboveThePeerFrameIsNeverOffered)
{
    SKyrStorageFixture f({{L"big.pak", Content(3 * 64 + 8, 5)}});
    f.Start({0, 1, 2, 3});
    ASSERT_EQ(KyrUpdDataCallBytes(64, 4), 224);
    ASSERT_EQ(KyrUpdDataCallBytes(8, 1), 72);
    std::vector<CKyrRpcArgs::CUsHash> announced;
    int walked = 0;
    f.m_storage->P2pGetNewBlocksForPeer(0, 200, announced, walked);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].m_hash, f.Hash(f.m_blocks[3]));
    EXPECT_EQ(walked, 4);
    f.m_storage->P2pGetNewBlocksForPeer(0, 224, announced, walked);
    EXPECT_EQ(announced.size(), 4u);
    f.m_storage->P2pGetNewBlocksForPeer(0, 71, announced, walked);
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(walked, 4);
}

TEST(CKyrUpdClientStorage, PeersAskedForABlockAndLiveRequesters)
{
    SKyrStorageFixture f(OneFileOfBlocks(1));
    f.Start();
    const S::THashSet all = AllHashes(f);
    CKyrSmartPtr<CKyrTestPeerNode> p1 = new CKyrTestPeerNode(), p2 = new CKyrTestPeerNode(),
                                   p3 = new CKyrTestPeerNode();
    std::vector<CKyrRpcArgs::CUsHash> asked;
    // A block in flight to peers is asked of a second peer while it has one live requester only.
    f.m_storage->P2pGetNextRequestForPeer(p1, all, asked);
    EXPECT_EQ(asked.size(), 1u);
    f.m_storage->P2pGetNextRequestForPeer(p2, all, asked);
    EXPECT_EQ(asked.size(), 1u);
    f.m_storage->P2pGetNextRequestForPeer(p3, all, asked);
    EXPECT_TRUE(asked.empty());
    // When a requester's connection ends, the block may be asked of another peer.
    p1 = nullptr;
    f.m_storage->P2pGetNextRequestForPeer(p3, all, asked);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(f.m_blocks[0]->GetNumRequesters(), 2);
    // A block requested from the server may be asked of a peer too.
    SKyrStorageFixture g(OneFileOfBlocks(1));
    g.Start();
    ASSERT_EQ(g.RequestFromUs(50).size(), 1u);
    g.m_storage->P2pGetNextRequestForPeer(p3, AllHashes(g), asked);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(g.Count(S::BLOCKS_REQUESTED_FROM_BOTH), 1);
}

TEST(CKyrUpdClientStorage, ReconnectKeepsTheGamePartAndReturnsBlocksInFlight)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start({0});
    f.RequestFromUs(3);
    CKyrSmartPtr<CKyrTestPeerNode> peer = new CKyrTestPeerNode();
    std::vector<CKyrRpcArgs::CUsHash> asked;
    f.m_storage->P2pGetNextRequestForPeer(peer, AllHashes(f), asked);
    ASSERT_TRUE(f.DeliverFromUs(f.m_blocks[2]));
    EXPECT_TRUE(f.m_storage->CanSkipFileCheck());

    f.m_storage->ResetForReconnect();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Try to skip file check after reconnect"));
    EXPECT_TRUE(f.m_storage->CanSkipFileCheck());
    EXPECT_EQ(f.Count(S::BLOCKS_NOT_REQUESTED), 5);
    EXPECT_EQ(f.Count(S::BLOCKS_PRESENT), 2);
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromUs(), 1);
    // The downloaded build became the loaded, confirmed one.
    EXPECT_EQ(f.m_storage->GetLoadedBuildInfo().Get(), static_cast<IKyrUpdClientBuildInfo*>(f.m_build.Get()));
    EXPECT_EQ(f.m_storage->GetValidBuildInfo(), f.m_build);
    f.CheckInvariants();

    // The launcher's part is checked again after a reconnect.
    SKyrStorageFixture g(FilesWithCopies());
    CKyrSmartPtr<CKyrBuildInfo> loaded = MakeBuild(64, 16, {});
    g.m_storage->SetLoadedBuildInfo(loaded);
    g.Start();
    g.m_storage->SetChangedFiles({}, true);
    g.m_storage->ResetForReconnect();
    EXPECT_FALSE(g.m_storage->CanSkipFileCheck());
    EXPECT_TRUE(g.Where().empty());
    EXPECT_EQ(g.m_storage->GetNumberOfMissingBlocks(), 0);
    EXPECT_EQ(g.m_storage->GetLoadedBuildInfo().Get(), static_cast<IKyrUpdClientBuildInfo*>(loaded.Get()));
    EXPECT_EQ(g.m_storage->GetValidBuildInfo(), nullptr);
}

TEST(CKyrUpdClientStorage, NewBuildInformationDropsTheCheckResults)
{
    SKyrStorageFixture f(FilesWithCopies());
    f.Start();
    EXPECT_TRUE(IsSignalled(f.m_storage->GetBuildInfoIsReceivedEvent()));
    f.m_storage->ResetForReconnect();
    EXPECT_FALSE(IsSignalled(f.m_storage->GetBuildInfoIsReceivedEvent()));
    EXPECT_TRUE(f.m_storage->IsAnyFileChanged(false));

    KyrTestEnv().Capture().Clear();
    f.m_storage->SetDownloadedBuildInfo(f.m_build, false);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Files must be checked"));
    EXPECT_TRUE(IsSignalled(f.m_storage->GetBuildInfoIsReceivedEvent()));
    EXPECT_FALSE(f.m_storage->CanSkipFileCheck());
    EXPECT_TRUE(f.Where().empty());
    int before = KyrTestEnv().ExpectKyrAssert("m_changedFilesAreSet");
    EXPECT_FALSE(f.m_storage->IsAnyFileChanged(false));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_changedFilesAreSet"), before + 1);

    // Every operation is traced and holds the monitored lock.
    int locks = KyrTestEnv().m_beforeLockCalls, checkPoints = KyrTestEnv().m_checkPointCalls;
    f.m_storage->GetNumberOfMissingBlocks();
    EXPECT_EQ(KyrTestEnv().m_beforeLockCalls - locks, 1);
    EXPECT_EQ(KyrTestEnv().m_checkPointCalls - checkPoints, 2);
}

// Random requests, deliveries (some corrupt), peer requests from peers that come and go, peer
// blocks and reconnects: after every step each block is in exactly one container and the counts
// agree; in the end every block arrives and every work copy is whole.
TEST(CKyrUpdClientStorage, InvariantsHoldUnderRandomTraffic)
{
    std::vector<STestFile> files = FilesWithCopies();
    std::vector<char> big = Content(300 * 64 + 10, 9);
    std::vector<char> copy(big.begin() + 640, big.begin() + 640 + 3 * 64); // three shared blocks
    files.push_back({L"Data\\big.pak", big});
    files.push_back({L"Data\\copy.pak", copy});
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SKyrStorageFixture f(files, 64, 24);
        f.Start({7, 8});
        std::mt19937 random(seed);
        std::vector<TBlock> fromUs; // requested from the server, not yet answered
        std::vector<CKyrSmartPtr<CKyrTestPeerNode>> peers;
        int corrupt = 0;
        for (int step = 0; step < 600; ++step) {
            switch (random() % 6) {
            case 0: {
                std::vector<TBlock> request = f.RequestFromUs(1 + static_cast<int>(random() % 4));
                fromUs.insert(fromUs.end(), request.begin(), request.end());
                break;
            }
            case 1:
            case 2:
                if (!fromUs.empty()) {
                    size_t i = random() % fromUs.size();
                    bool bad = random() % 5 == 0;
                    corrupt += bad ? 1 : 0;
                    EXPECT_TRUE(f.DeliverFromUs(fromUs[i], bad ? 0 : -1));
                    fromUs.erase(fromUs.begin() + static_cast<long>(i));
                }
                break;
            case 3: {
                if (peers.empty() || random() % 3 == 0)
                    peers.push_back(new CKyrTestPeerNode());
                S::THashSet announced;
                for (const TBlock& block : f.m_blocks) {
                    if (random() % 2 == 0)
                        announced.insert(f.Hash(block));
                }
                std::vector<CKyrRpcArgs::CUsHash> asked;
                f.m_storage->P2pGetNextRequestForPeer(peers[random() % peers.size()], announced, asked);
                if (!asked.empty() && random() % 2 == 0) {
                    for (const TBlock& block : f.m_blocks) {
                        if (f.Hash(block) == asked[0].m_hash) {
                            EXPECT_TRUE(f.m_storage->P2pSaveBlock(asked[0].m_hash, f.Data(block)));
                            break;
                        }
                    }
                }
                break;
            }
            case 4:
                if (!peers.empty())
                    peers.erase(peers.begin() + static_cast<long>(random() % peers.size()));
                break;
            default:
                if (random() % 10 == 0) {
                    f.m_storage->ResetForReconnect();
                    fromUs.clear(); // a new connection knows no request
                }
                break;
            }
            f.CheckInvariants();
            if (testing::Test::HasFailure())
                return;
        }
        EXPECT_GT(corrupt, 0);
        EXPECT_GT(f.m_storage->GetNumberOfMissingBlocks(), 0); // the traffic ended before the download
        peers.clear();
        // The rest of the download, all from the server.
        for (int round = 0; round < 100 && f.m_storage->GetNumberOfMissingBlocks() > 0; ++round) {
            for (const TBlock& block : fromUs)
                EXPECT_TRUE(f.DeliverFromUs(block));
            fromUs = f.RequestFromUs(50);
        }
        EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 0);
        EXPECT_EQ(f.Count(S::BLOCKS_PRESENT), static_cast<int>(f.m_blocks.size()));
        f.CheckInvariants();
        f.ExpectComplete();
    }
}
