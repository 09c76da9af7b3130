#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "tests/KyrUc/Client/Storage/KyrStorageFixture.h"

// The storage's callers at once: the download handler planning requests, a network worker saving
// the server's units, and a peer link asking for, receiving and serving blocks. The download ends
// with every block written once and the counts in agreement.
TEST(CKyrUpdClientStorageThreads, ServerAndPeerTrafficAtOnce)
{
    std::vector<char> content = Content(160 * 64 + 5, 4);
    std::vector<char> copy(content.begin() + 64, content.begin() + 64 * 11);
    SKyrStorageFixture f({{L"a.pak", content}, {L"b.pak", copy}}, 64, 16);
    f.Start();
    std::map<std::vector<char>, std::vector<char>> dataByHash;
    CKyrUpdClientStorage::THashSet allHashes;
    for (const auto& block : f.m_blocks) {
        dataByHash[f.Hash(block)] = f.Data(block);
        allHashes.insert(f.Hash(block));
    }

    std::mutex mutex;
    std::deque<SKyrStorageFixture::TBlock> requested; // guarded by mutex
    std::atomic<bool> done{false};

    std::thread server([&] {
        while (!done) {
            SKyrStorageFixture::TBlock block;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (!requested.empty()) {
                    block = requested.front();
                    requested.pop_front();
                }
            }
            if (block != nullptr)
                EXPECT_TRUE(f.DeliverFromUs(block));
            else
                std::this_thread::yield();
        }
    });
    std::thread peerLink([&] {
        CKyrSmartPtr<CKyrTestPeerNode> peer = new CKyrTestPeerNode();
        int announced = 0;
        while (!done) {
            std::vector<CKyrRpcArgs::CUsHash> hashes;
            int walked = 0;
            f.m_storage->P2pGetNewBlocksForPeer(announced, 1 << 20, hashes, walked);
            announced += walked;
            for (const auto& hash : hashes) {
                std::vector<CKyrRpcArgs::CUsTransferUnit> units;
                EXPECT_TRUE(f.m_storage->P2pGetDataForPeer(hash.m_hash, units));
                std::vector<char> served;
                for (const auto& unit : units)
                    served.insert(served.end(), unit.m_data.begin(), unit.m_data.end());
                EXPECT_EQ(served, dataByHash[hash.m_hash]);
            }
            std::vector<CKyrRpcArgs::CUsHash> asked;
            f.m_storage->P2pGetNextRequestForPeer(peer, allHashes, asked);
            if (!asked.empty())
                EXPECT_TRUE(f.m_storage->P2pSaveBlock(asked[0].m_hash, dataByHash[asked[0].m_hash]));
            else
                std::this_thread::yield();
        }
    });

    // The download handler: keeps a few blocks in flight with the server until nothing is missing.
    while (f.m_storage->GetNumberOfMissingBlocks() > 0 && !testing::Test::HasFailure()) {
        bool ask;
        {
            std::lock_guard<std::mutex> guard(mutex);
            ask = requested.size() <= 2;
        }
        if (ask) {
            std::vector<SKyrStorageFixture::TBlock> request = f.RequestFromUs(5);
            std::lock_guard<std::mutex> guard(mutex);
            requested.insert(requested.end(), request.begin(), request.end());
        }
        std::this_thread::yield();
    }
    done = true;
    server.join();
    peerLink.join();

    EXPECT_EQ(f.m_storage->GetNumberOfMissingBlocks(), 0);
    EXPECT_EQ(f.m_storage->GetBlocksRecvFromUs() + f.m_storage->GetBlocksRecvFromPeers(),
              static_cast<int>(f.m_blocks.size()) - 10); // the ten copied blocks came with their originals
    f.CheckInvariants();
    f.ExpectComplete();
}
