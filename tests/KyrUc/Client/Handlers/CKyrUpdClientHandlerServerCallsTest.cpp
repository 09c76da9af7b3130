/*
 * Tests two handlers that call the update server: one asks for build information and waits for the
 * answer, the other sends the compressed log. The fake node records each of these calls, and its
 * result and reply event decide how the handler goes on. A stop event set before the run ends
 * waits that no reply would end, so the tests need no second thread of their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <zlib.h>

#include "KyrUc/Client/CKyrUpdClientHandlerDownloadInfo.h"
#include "KyrUc/Client/CKyrUpdClientHandlerSendError.h"
#include "Platform/KyrUnicode.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"
#include "tests/Support/CKyrTestFileSystem.h"

namespace {

// Unpacks a gzip stream in one call into a 64 KiB buffer; 16 + MAX_WBITS makes zlib expect the
// gzip wrapping. Damaged or cut-off input, or more than 65536 unpacked bytes, does not reach
// Z_STREAM_END and gives an empty string, which then fails the caller's comparison.
std::string Gunzip(const std::vector<char>& zip)
{
    std::string out(1 << 16, '\0');
    z_stream stream{};
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()));
    stream.avail_in = static_cast<uInt>(zip.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&stream, Z_FINISH);
    out.resize(result == Z_STREAM_END ? stream.total_out : 0);
    inflateEnd(&stream);
    return out;
}

class CKyrUpdDownloadInfoTest : public CKyrUpdHandlerTest
{
protected:
    void RunHandler()
    {
        CKyrSmartPtr<CKyrUpdClientHandlerDownloadInfo> handler(new CKyrUpdClientHandlerDownloadInfo());
        Run(*handler);
    }
};

TEST_F(CKyrUpdDownloadInfoTest, AsksForEveryApplicationWithTheLoadedHashAndWaitsForTheAnswer)
{
    m_params.m_updaterAppId = 4;
    m_params.m_appIds = {3, 9};
    Start();
    // Sending the request sets the storage's own event, so the answer is already there when the
    // handler starts to wait.
    m_node->m_buildInfoReply = m_fakes->m_storage->m_buildInfoEvent.Get();
    CKyrSmartPtr<KyrUpdTest::CFakeBuildInfo> loaded(new KyrUpdTest::CFakeBuildInfo());
    loaded->m_hash.assign(20, '\x5a');
    m_fakes->m_storage->SetLoadedBuildInfo(loaded);
    RunHandler();
    EXPECT_EQ(Error(), -1);
    ASSERT_EQ(m_node->m_buildInfoRequests.size(), 1u);
    const auto& [applications, hash] = m_node->m_buildInfoRequests[0];
    // The updater's own id comes first, then m_appIds in their order: 4, 3, 9.
    ASSERT_EQ(applications.size(), 3u);
    EXPECT_EQ(applications[0].m_updAppId, 4);
    EXPECT_EQ(applications[1].m_updAppId, 3);
    EXPECT_EQ(applications[2].m_updAppId, 9);
    EXPECT_EQ(hash.m_hash, loaded->m_hash);
}

TEST_F(CKyrUpdDownloadInfoTest, HashIsEmptyWithoutAUsableBuildInformation)
{
    Start();
    m_node->m_buildInfoReply = m_fakes->m_storage->m_buildInfoEvent.Get();
    RunHandler(); // nothing loaded
    CKyrSmartPtr<KyrUpdTest::CFakeBuildInfo> unhashable(new KyrUpdTest::CFakeBuildInfo());
    // GetHash fills in these 7 bytes and still returns false, so a handler that ignored the result
    // would send them.
    unhashable->m_hash.assign(7, 'x');
    unhashable->m_hashResult = false;
    m_fakes->m_storage->SetLoadedBuildInfo(unhashable);
    RunHandler();
    EXPECT_EQ(Error(), -1);
    ASSERT_EQ(m_node->m_buildInfoRequests.size(), 2u);
    EXPECT_TRUE(m_node->m_buildInfoRequests[0].second.m_hash.empty());
    EXPECT_TRUE(m_node->m_buildInfoRequests[1].second.m_hash.empty());
    EXPECT_EQ(m_node->m_buildInfoRequests[0].first.size(), 1u);
    EXPECT_EQ(m_node->m_buildInfoRequests[0].first[0].m_updAppId, 35);
}

TEST_F(CKyrUpdDownloadInfoTest, NoNodeOrAFailedSendIsANetworkError)
{
    Start(false);
    RunHandler();
    EXPECT_EQ(Error(), E::NETWORK_ERROR);

    // The second half has a node whose send fails. The restart keeps the first half's error from
    // satisfying the last check.
    m_engine->Shutdown();
    Start();
    m_node->m_sendResult = false;
    RunHandler();
    EXPECT_EQ(Error(), E::NETWORK_ERROR);
}

TEST_F(CKyrUpdDownloadInfoTest, StopWhileWaitingIsNoError)
{
    Start();
    m_threadStop->Set(); // no answer comes; the engine stops
    RunHandler();
    EXPECT_EQ(Error(), -1);
    // The request still goes out once; the stop ends only the wait for its answer.
    EXPECT_EQ(m_node->m_buildInfoRequests.size(), 1u);
}

class CKyrUpdSendErrorTest : public CKyrUpdHandlerTest
{
protected:
    // Leaves the engine stopped, because Start hands over m_params and the tests may still change
    // them. The log is written with slashes but named with backslashes, so the handler has to cope
    // with a Windows path.
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        mkdir((m_root + "/logs").c_str(), 0777);
        std::ofstream(m_root + "/logs/run.log") << "line one\nline two\n";
        m_params.m_logUploadLimit = 1000;
        m_params.m_pathCurrentLog = KyrUtf8ToWide(m_root) + L"\\logs\\run.log";
    }
    void RunHandler()
    {
        // The pause after sending ends at once: the engine is stopping.
        m_threadStop->Set();
        CKyrSmartPtr<CKyrUpdClientHandlerSendError> handler(new CKyrUpdClientHandlerSendError());
        Run(*handler);
    }

    std::string m_root;
};

TEST_F(CKyrUpdSendErrorTest, SendsTheCompressedLogUnderItsFileName)
{
    Start();
    RunHandler();
    ASSERT_EQ(m_node->m_errorLogs.size(), 1u);
    // Only the last part of the path is sent, not the folders of the machine.
    EXPECT_EQ(m_node->m_errorLogs[0].m_fileName, "run.log");
    EXPECT_EQ(Gunzip(m_node->m_errorLogs[0].m_zip), "line one\nline two\n");
    EXPECT_EQ(Error(), -1);
}

TEST_F(CKyrUpdSendErrorTest, SendsNothingWithoutAConnectionALogOrARoomyLimit)
{
    struct SCase
    {
        const char* name;
        bool bindNode;
        std::wstring path;
        int limit;
    };
    CKyrTestFileSystem fs; // a folder given as the log is refused after the test clock's 3 s
    // The log holds 18 bytes, so a limit of 5 turns it away while 1000 would let it through. The
    // first two cases copy the path here, before the loop overwrites it in m_params.
    const SCase cases[] = {
        {"no node", false, m_params.m_pathCurrentLog, 1000},
        {"log over the limit", true, m_params.m_pathCurrentLog, 5},
        {"path ending in a separator", true, KyrUtf8ToWide(m_root) + L"\\logs\\", 1000},
        {"no log", true, L"", 1000},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is stopped before the parameters change, and the Start below hands it the new
        // ones.
        m_engine->Shutdown();
        m_params.m_pathCurrentLog = c.path;
        m_params.m_logUploadLimit = c.limit;
        if (c.path.empty())
            KyrTestEnv().ExpectKyrAssert("!cfg.m_pathCurrentLog.empty()");
        Start(c.bindNode);
        RunHandler();
        // The node is the same object in all rounds and its list is not cleared, so a log sent in
        // an earlier round would show here too.
        EXPECT_TRUE(m_node->m_errorLogs.empty());
        EXPECT_EQ(Error(), -1);
    }
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!cfg.m_pathCurrentLog.empty()"), 1);
}

} // namespace
