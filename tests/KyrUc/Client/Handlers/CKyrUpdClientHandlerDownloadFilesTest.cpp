#include <gtest/gtest.h>

#include <algorithm>

#include "KyrUc/Client/CKyrUpdClientHandlerDownloadFiles.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"

namespace {

class CRecordingDownload : public CKyrUpdClientHandlerDownloadFiles
{
public:
    using CKyrUpdClientHandlerDownloadFiles::CKyrUpdClientHandlerDownloadFiles;
    void OnDownloadFraction(float fraction) override { m_fractions.push_back(fraction); }
    void OnDownloadProgress(int64_t totalBytes, int64_t downloadedBytes) override
    {
        m_progress.push_back({totalBytes, downloadedBytes});
    }
    std::vector<float> m_fractions;
    std::vector<std::pair<int64_t, int64_t>> m_progress;
};

// The update server of these tests. Each pass of the handler's loop begins by asking the node how
// many blocks are outstanding: the clock moves on and the data event is set, so the pass's wait
// ends at once; the blocks of that wait arrive when the handler takes the event down (the script's
// count per wait, all outstanding ones once the script is done), as the receiver of Data would
// have stored them meanwhile.
class CKyrUpdDownloadFilesTest : public CKyrUpdHandlerTest
{
protected:
    void Plan(int blocks)
    {
        KyrUpdTest::CFakeStorage& storage = *m_fakes->m_storage;
        storage.m_unrequested = blocks;
        storage.m_missing = blocks;
        storage.m_missingBytes = blocks * kBlockBytes;
        m_node->m_onGetNumBlocksRequested = [this] {
            KyrTestEnv().AdvanceTime(m_secondsPerPass);
            m_p2pStartsAtPass.push_back(m_node->m_p2p.m_starts);
            m_seen.push_back(m_node->m_outstanding);
            EXPECT_LE(m_node->m_outstanding, 50);
            m_fakes->m_storage->m_dataEvent->Set();
            return m_node->m_outstanding.load();
        };
        storage.m_onResetDataEvent = [this] {
            KyrUpdTest::CFakeStorage& s = *m_fakes->m_storage;
            const size_t wait = m_seen.size() - 1;
            const int arrived = wait < m_arrivals.size() ? m_arrivals[wait] : m_node->m_outstanding.load();
            m_node->m_outstanding -= arrived;
            s.m_missing -= arrived;
            s.m_missingBytes -= arrived * kBlockBytes;
        };
    }

    static constexpr int64_t kBlockBytes = 100;
    std::vector<int> m_arrivals;
    double m_secondsPerPass = 1.0;
    std::vector<int> m_seen;
    std::vector<int> m_p2pStartsAtPass;
};

TEST_F(CKyrUpdDownloadFilesTest, KeepsAtMostFiftyRequestedAndRefillsAtTen)
{
    Start();
    Plan(200);
    m_arrivals = {39, 1, 30, 15};
    CKyrSmartPtr<CRecordingDownload> handler(new CRecordingDownload(false));
    Run(*handler);

    EXPECT_EQ(Error(), -1);
    // 11 outstanding: no request; 10: a request for 40; 5: for 45; then whole refills.
    EXPECT_EQ(m_seen, (std::vector<int>{0, 11, 10, 20, 5, 0, 0, 0}));
    EXPECT_EQ(m_fakes->m_storage->m_requestMaximums, (std::vector<int>{50, 40, 45, 50, 50, 50}));
    EXPECT_EQ(m_node->m_sentRequests, (std::vector<int>{50, 40, 45, 50, 15}));

    ASSERT_FALSE(handler->m_fractions.empty());
    EXPECT_FLOAT_EQ(handler->m_fractions.front(), 0.1f);
    EXPECT_FLOAT_EQ(handler->m_fractions.back(), 0.95f);
    EXPECT_TRUE(std::is_sorted(handler->m_fractions.begin(), handler->m_fractions.end()));
    ASSERT_FALSE(handler->m_progress.empty());
    EXPECT_EQ(handler->m_progress.front(), std::make_pair(int64_t{20000}, int64_t{3900}));
    EXPECT_EQ(handler->m_progress.back(), std::make_pair(int64_t{20000}, int64_t{20000}));
    // The updater's part never starts the P2P system.
    EXPECT_EQ(m_node->m_p2p.m_starts, 0);
}

TEST_F(CKyrUpdDownloadFilesTest, NothingMissingReturnsAtOnce)
{
    Start();
    Plan(0);
    CKyrSmartPtr<CRecordingDownload> handler(new CRecordingDownload(true));
    Run(*handler);
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(m_seen.size(), 1u);
    EXPECT_TRUE(m_node->m_sentRequests.empty());
    EXPECT_EQ(handler->m_fractions, (std::vector<float>{0.1f}));
    EXPECT_TRUE(handler->m_progress.empty());
}

TEST_F(CKyrUpdDownloadFilesTest, StartsP2PForTheGameWhenTheRestWouldTakeThreeMinutes)
{
    struct SCase
    {
        const char* name;
        bool forUpdater;
        std::vector<int> arrivals; // per 20-second pass
        int startedAtPass;         // -1: never
    };
    const SCase cases[] = {
        // 3 blocks a minute with 97 left: well over 180 s, checked at the first data after 60 s.
        {"slow game download", false, {1, 1, 1, 1, 1, 1}, 3},
        // Nothing arrived for a minute: no rate, so the estimate is a year.
        {"stalled game download", false, {0, 0, 0, 0}, 3},
        // 120 blocks a minute with 80 left: 40 s, no P2P.
        {"fast game download", false, {40, 40, 40, 40}, -1},
        {"slow launcher download", true, {1, 1, 1, 1, 1, 1}, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_engine->Shutdown();
        m_seen.clear();
        m_p2pStartsAtPass.clear();
        m_node = new KyrUpdTest::CFakeNodeUs();
        Start();
        Plan(200);
        m_arrivals = c.arrivals;
        m_secondsPerPass = 20.0;
        CKyrSmartPtr<CRecordingDownload> handler(new CRecordingDownload(c.forUpdater));
        Run(*handler);
        EXPECT_EQ(Error(), -1);
        for (size_t pass = 0; pass < m_p2pStartsAtPass.size(); ++pass) {
            bool started = c.startedAtPass >= 0 && static_cast<int>(pass) >= c.startedAtPass;
            EXPECT_EQ(m_p2pStartsAtPass[pass] > 0, started) << "pass " << pass;
        }
    }
}

TEST_F(CKyrUpdDownloadFilesTest, Failures)
{
    struct SCase
    {
        const char* name;
        bool bindNode;
        bool requestResult;
        bool sendResult;
        int error;
    };
    const SCase cases[] = {
        {"no node", false, true, true, E::NETWORK_ERROR},
        {"planning fails", true, false, true, E::UNKNOWN_ERROR},
        {"sending fails", true, true, false, E::UNKNOWN_ERROR},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_engine->Shutdown();
        m_seen.clear();
        m_node = new KyrUpdTest::CFakeNodeUs();
        m_node->m_sendResult = c.sendResult;
        Start(c.bindNode);
        Plan(100);
        m_fakes->m_storage->m_requestResult = c.requestResult;
        CKyrSmartPtr<CRecordingDownload> handler(new CRecordingDownload(false));
        Run(*handler);
        EXPECT_EQ(Error(), c.error);
    }
}

TEST_F(CKyrUpdDownloadFilesTest, StopEventEndsTheDownloadWithoutAnError)
{
    Start();
    Plan(100);
    // No block ever arrives; the engine is told to stop while the handler waits.
    m_fakes->m_storage->m_onResetDataEvent = nullptr;
    m_node->m_onGetNumBlocksRequested = [this] {
        m_threadStop->Set();
        return m_node->m_outstanding.load();
    };
    CKyrSmartPtr<CRecordingDownload> handler(new CRecordingDownload(false));
    Run(*handler);
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(m_node->m_sentRequests, (std::vector<int>{50}));
}

} // namespace
