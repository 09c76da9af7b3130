/*
 * Checks the handler that uploads crash dumps and logs, using a fake node that records the calls
 * and real files in the fixture's folders. The fixture puts down a new and an old file of each
 * kind; a test then adjusts the params or the node, starts the engine and runs the handler. The
 * engine's error, the recorded uploads and the files left on disk are compared, since a collected
 * file may go only after the reply event is set. The last test places the handler in a whole
 * engine run instead.
 */
#include <gtest/gtest.h>

#include "KyrUc/Client/CKyrUpdClientHandlerSendDumps.h"
#include "tests/KyrUc/Client/Dumps/KyrDumpsFixture.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"

namespace {

using namespace KyrDumpsTest;
using namespace KyrUpdTest;

// Notes, at the moment of the call, whether the files are still on disk and whether a reply was
// already signalled.
class CWatchingNode : public CFakeNodeUs
{
public:
    // Both flags are taken before the base class gets the call, so a reply signalled through
    // m_uploadReply cannot pass for an earlier one.
    bool UploadCrashDumps(const std::vector<CKyrRpcArgs::CUsCrashDump>& dumps,
                          const std::vector<CKyrRpcArgs::CUsLogFile>& logs, const CKyrRpcArgs::CUsUserSysInfo& sysInfo,
                          const CKyrRpcArgs::CUsUpdaterInfo& updaterInfo) override
    {
        m_filesAtSend = m_fixture->Exists(CDumpsFixture::DMP, "new.dmp") && m_fixture->Exists(CDumpsFixture::LOGS, "new.log");
        CKyrMtWaiter waiter;
        waiter.Add(m_engine->GetDumpsReplyEvent().GetHandle());
        // With a timeout of 0 this polls and does not hold up the send; one handle was added, so
        // index 0 means the event was already set.
        m_replySetAtSend = waiter.Wait(false, 0) == 0;
        return CFakeNodeUs::UploadCrashDumps(dumps, logs, sysInfo, updaterInfo);
    }

    // Both pointers are used unchecked during the upload, so they must be set before a handler
    // runs.
    CDumpsFixture* m_fixture = nullptr;
    CKyrUpdClientEngine* m_engine = nullptr;
    bool m_filesAtSend = false;
    // Starts with the value the test expects, so it proves something only together with the check
    // that an upload took place.
    bool m_replySetAtSend = false;
};

class CKyrUpdSendDumpsTest : public CKyrUpdHandlerTest, public CDumpsFixture
{
protected:
    CKyrUpdSendDumpsTest()
    {
        m_watching = new CWatchingNode();
        m_watching->m_fixture = this;
        m_watching->m_engine = m_engine.Get();
        m_node = m_watching;
        m_params.m_checkDumps = true;
        // With counts of 1 the two-day-old files lose to the one-day-old ones; age and sizes are
        // far inside their limits and decide nothing.
        m_params.m_maxNumDumps = 1;
        m_params.m_maxNumLogs = 1;
        m_params.m_maxDaysOld = 30;
        m_params.m_logUploadLimit = 1 << 20;
        m_params.m_maxSumSize = 1 << 20;
        Put(DMP, "new.dmp", "the dump", 1);
        Put(DMP, "old.dmp", "an older dump", 2);
        Put(LOGS, "new.log", "the log", 1);
        Put(LOGS, "old.log", "an older log", 2);
    }

    void RunHandler()
    {
        CKyrSmartPtr<CKyrUpdClientHandlerSendDumps> handler(new CKyrUpdClientHandlerSendDumps());
        Run(*handler);
    }

    // The same object as m_node, kept under its own type so that tests can read the flags.
    CWatchingNode* m_watching;
};

TEST_F(CKyrUpdSendDumpsTest, SendsWithTheRunsInformationAndDeletesOnlyAfterTheReply)
{
    m_params.m_sysInfo.m_os = L"Test OS";
    m_params.m_sysInfo.m_totalMemory = 1 << 30;
    Start();
    m_fakes->m_storage->m_blocksRecvFromUs = 7;
    m_node->m_uploadReply = &m_engine->GetDumpsReplyEvent();
    m_engine->GetDumpsReplyEvent().Set(); // a reply left over from before must not count
    RunHandler();

    EXPECT_EQ(Error(), -1);
    ASSERT_EQ(m_node->m_uploads.size(), 1u);
    const auto& [dumps, logs] = m_node->m_uploads[0];
    EXPECT_EQ(Names(dumps), (TNames{"new.dmp"}));
    EXPECT_EQ(Names(logs), (TNames{"new.log"}));
    EXPECT_EQ(Gunzip(dumps[0].m_zip), "the dump");
    EXPECT_EQ(m_node->m_uploadedSysInfo.m_os, L"Test OS");
    EXPECT_EQ(m_node->m_uploadedSysInfo.m_totalMemory, 1 << 30);
    EXPECT_EQ(m_node->m_uploadedUpdaterInfo.m_blocksRecvFromUs, 7);
    EXPECT_EQ(m_node->m_uploadedUpdaterInfo.m_localIp, "127.0.0.1");
    EXPECT_TRUE(m_watching->m_filesAtSend);
    // The event was set before the run, so false shows that it was reset before the send.
    EXPECT_FALSE(m_watching->m_replySetAtSend);
    // The old files go by the count limit, the new ones after the reply. Four of the eight
    // combinations, such as new.log under DMP, never existed.
    for (const char* folder : {DMP, LOGS})
        for (const char* name : {"new.dmp", "old.dmp", "new.log", "old.log"})
            EXPECT_FALSE(Exists(folder, name)) << folder << "/" << name;
}

enum EHow { NO_NODE, SEND_FAILS, THREAD_STOPPED, ENGINE_ERROR };
struct SNoReplyCase
{
    const char* name;
    EHow how;
    // -1 stands for no error.
    int error;
    // A failed send still counts as 1, because the node records the call before its result
    // matters.
    size_t uploads;
};

void PrintTo(const SNoReplyCase& c, std::ostream* os) { *os << c.name; }

class CKyrUpdSendDumpsNoReplyTest : public CKyrUpdSendDumpsTest, public testing::WithParamInterface<SNoReplyCase>
{
};

// m_uploadReply is left unset, so no reply comes. The old files are not checked, as collecting may
// delete them by count regardless.
TEST_P(CKyrUpdSendDumpsNoReplyTest, FilesStay)
{
    const SNoReplyCase& c = GetParam();
    m_node->m_sendResult = c.how != SEND_FAILS;
    Start(c.how != NO_NODE);
    if (c.how == THREAD_STOPPED)
        m_threadStop->Set();
    if (c.how == ENGINE_ERROR)
        m_engine->SetErrorIsDetected(E::FILE_ERROR);
    RunHandler();
    EXPECT_EQ(Error(), c.error);
    EXPECT_EQ(m_node->m_uploads.size(), c.uploads);
    EXPECT_TRUE(Exists(DMP, "new.dmp") && Exists(LOGS, "new.log"));
}

// In the last two cases the stop or error is there before the run, yet one upload still goes out;
// it is the wait for the reply that ends early.
INSTANTIATE_TEST_SUITE_P(
    Cases, CKyrUpdSendDumpsNoReplyTest,
    testing::Values(SNoReplyCase{"NoNode", NO_NODE, CKyrUpdClientEngine::NETWORK_ERROR, 0},
                    SNoReplyCase{"SendFails", SEND_FAILS, CKyrUpdClientEngine::NETWORK_ERROR, 1},
                    SNoReplyCase{"ThreadStopped", THREAD_STOPPED, -1, 1},
                    SNoReplyCase{"EngineError", ENGINE_ERROR, CKyrUpdClientEngine::FILE_ERROR, 1}),
    [](const testing::TestParamInfo<SNoReplyCase>& info) { return std::string(info.param.name); });

// Dumps and logs are both asked for, so the empty lists come from the problem type alone. The call
// still goes out, and new.log survives the reply because it was not collected.
TEST_F(CKyrUpdSendDumpsTest, AfterAProblemOnlyCleansUp)
{
    m_params.m_sysInfo.m_ProblemType = 1;
    m_params.m_forceLogs = true;
    Start();
    m_node->m_uploadReply = &m_engine->GetDumpsReplyEvent();
    RunHandler();
    EXPECT_EQ(Error(), -1);
    ASSERT_EQ(m_node->m_uploads.size(), 1u);
    EXPECT_TRUE(m_node->m_uploads[0].first.empty());
    EXPECT_TRUE(m_node->m_uploads[0].second.empty());
    EXPECT_FALSE(Exists(DMP, "new.dmp") || Exists(DMP, "old.dmp"));
    EXPECT_TRUE(Exists(LOGS, "new.log"));
    EXPECT_FALSE(Exists(LOGS, "old.log"));
}

// The handler in its place in the engine's run: after the clean-up it sends, and the run goes on
// to its end, or to the error report when the call cannot go out.
TEST_F(CKyrUpdSendDumpsTest, EngineRunsItBetweenCleanUpAndTheEnd)
{
    for (bool sent : {true, false}) {
        SCOPED_TRACE(sent);
        // The first pass ends with this file deleted, so the second needs it again.
        Put(DMP, "new.dmp", "the dump", 1);
        KyrUpdTest::CScript script;
        SKyrUpdClientEngineParams params = m_params;
        // Slot i serves state i + 2, hence the same offset of 2 where the real handler replaces a
        // scripted one below.
        for (size_t i = 0; i < params.m_handlers.size(); ++i)
            params.m_handlers[i] = new CScriptedHandler(script, static_cast<int>(i) + 2);
        for (int state : {E::LOADING_BUILD_INFO, E::DOWNLOADING_INFO, E::CHECKING_FILES_UPDATER, E::CHECKING_FILES_APPS,
                          E::INSTALLING_REDIST, E::DELETING_UNKNOWN_FILES})
            script.Set(state, ACT_SUCCEED);
        script.Set(E::CONNECTING_TO_US, ACT_BIND_NODE);
        params.m_handlers[E::SENDING_DUMPS - 2] = new CKyrUpdClientHandlerSendDumps();
        CKyrSmartPtr<CFakeNodeUs> node(new CFakeNodeUs());
        node->m_sendResult = sent;
        script.m_node = node;
        CKyrSmartPtr<E> engine(new E(std::make_unique<CFakeParts>()));
        // The event belongs to this pass's engine, so it is hooked up after the engine exists and
        // before the run starts.
        node->m_uploadReply = &engine->GetDumpsReplyEvent();

        ASSERT_TRUE(engine->StartUpdate(params));
        const int end = sent ? E::UPDATE_FINISHED : E::REPORTING_ERROR;
        ASSERT_TRUE(script.WaitFor(script.m_entered, end, 1));
        EXPECT_EQ(engine->GetState(), end);
        EXPECT_EQ(engine->IsErrorDetected() ? engine->GetError() : -1, sent ? -1 : E::NETWORK_ERROR);
        EXPECT_EQ(script.Get(script.m_entered, E::SENDING_ERROR), 0);
        EXPECT_EQ(Exists(DMP, "new.dmp"), !sent);
        // The scripted handlers use script, a local of this pass, so the run must end before it
        // goes out of scope.
        engine->Shutdown();
    }
}

} // namespace
