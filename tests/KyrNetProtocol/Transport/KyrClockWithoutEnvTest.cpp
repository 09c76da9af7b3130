// The transport's time-outs in a program that set no environment: they run on the monotonic clock and
// still expire. Each row starts its time-out with no environment, lets a few milliseconds pass and
// asks whether it has expired; a clock that stood still there would leave every row waiting forever.

#include <functional>

#include "KyrNetProtocol/Restore/CKyrRestoreSsnConnToSv.h"
#include "KyrNetProtocol/Restore/CKyrRestoreSsnPacksHistory.h"
#include "tests/KyrNetProtocol/Transport/KyrTransportTestFixture.h"

namespace {

using ClockWithoutEnvTest = TransportTest;

TEST_F(ClockWithoutEnvTest, EveryTimeOutStillExpires)
{
    constexpr float kLimit = 0.002f;
    SKyrNetContainerCfg& cfg = m_owner.m_cfg;
    // Contexts hold their nodes weakly.
    CKyrSmartPtr<CFakeNode> node(new CFakeNode(29));
    CKyrSmartPtr<CFakeNode> serverNode(new CFakeNode(5));
    std::unique_ptr<CKyrRestoreSsnConnToSv> restore;
    std::unique_ptr<CKyrRestoreSsnPacksHistory> history;
    const struct
    {
        const char* name;
        std::function<void()> prepare; // with the test environment
        std::function<bool()> start;   // without an environment from here on
        std::function<bool()> expired;
    } cases[] = {
        {"keep-alive pause after a send",
         [&] {
             cfg.m_fKeepAlivePause = kLimit;
             Contexts().InsertContext(m_client);
         },
         [&] { return SendBlock(m_client, 10); }, [&] { return m_client->IsTimeForKeepAlive(); }},
        {"send in flight",
         [&] {
             cfg.m_fNetSockTimeoutSend = kLimit;
             Contexts().InsertContext(m_client);
         },
         [&] { return SendBlock(m_client, 10); },
         [&] { return m_client->IsSendTimedOut(); }},
        {"posted receive", [&] { cfg.m_fNetSockTimeoutRecv = kLimit; },
         [&] { return Contexts().InsertContext(m_server); }, [&] { return m_server->IsReceiveTimedOut(); }},
        {"accepted session waiting for its restore",
         [&] {
             cfg.m_bAcceptRestoreSsn = true;
             cfg.m_fAcceptRestoreSsnTimeout = kLimit;
             m_server->SetRequestedDns();
             m_server->SetRouterNode(node);
         },
         [&] {
             bool wasClosed = true;
             bool waitRestore = false;
             m_server->Close(KYR_DR_IO_ERROR, wasClosed, waitRestore);
             return waitRestore;
         },
         [&] {
             bool close = false;
             int reason = 0;
             m_server->IsTimeToErase(close, reason);
             return close && reason == KYR_DR_STATE_TIMEOUT;
         }},
        {"restore attempt of our server connection",
         [&] {
             cfg.m_bRestoreSsn = true;
             cfg.m_fRestoreSsnTimeout = kLimit;
             m_client->SetRouterNode(serverNode);
             restore = std::make_unique<CKyrRestoreSsnConnToSv>(m_client.Get());
         },
         [&] { return restore->Begin(CKyrRestoreSsnConnToSv::REASON_TIME_CHECK, false); },
         [&] {
             double left = 1.0;
             return restore->IsTimedOut() && !restore->GetTimeLeft(left);
         }},
        {"packet kept for a restore",
         [&] {
             cfg.m_bRestoreSsn = true;
             cfg.m_iMaxSizeKeepSentPackets = 1000;
             cfg.m_fTimeoutKeepSentPackets = kLimit;
             history = std::make_unique<CKyrRestoreSsnPacksHistory>(false, cfg);
         },
         [&] {
             history->AddPacket({'a'}, {1}, 1);
             return history->GetPacketCount() == 1;
         },
         [&] {
             // The next packet drops the ones past their time.
             history->AddPacket({'b'}, {1}, 1);
             return history->GetPacketCount() == 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg = SKyrNetContainerCfg();
        cfg.m_bNoDelay = true;
        Connect();
        c.prepare();
        CKyrTestNoEnv noEnv;
        ASSERT_TRUE(c.start());
        CKyrTestNoEnv::Pass(2 * kLimit);
        EXPECT_TRUE(c.expired());
    }
}

} // namespace
