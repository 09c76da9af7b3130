// The tests' login server: the route's answers for good, refused and elsewhere-served logins as the
// launcher decodes them, its answers to bad requests, and the update server admitting only the
// sessions that the login issued.

#include <gtest/gtest.h>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestLoginServer.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/CKyrTestRouterClient.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHttp.h"
#include "tests/Support/KyrTestWait.h"

namespace {

class CKyrTestLoginServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        KyrUseTestNetLog();
        ASSERT_TRUE(m_us.Start());
        CKyrTestLoginServer::SAccount elsewhere;
        elsewhere.m_user = "roamer";
        elsewhere.m_password = "pw2";
        elsewhere.m_usHost = "127.0.0.9";
        elsewhere.m_usPort = 7777;
        elsewhere.m_usPublicKey = {'\x0a', '\x0b'};
        elsewhere.m_servedElsewhere = true;
        m_login.AddAccount(elsewhere);
        ASSERT_TRUE(m_login.Start("player1", "Secret 1+&=", m_us));
    }
    void TearDown() override
    {
        if (HasFailure())
            KyrDumpCapturedLogOnRequest();
    }
    SKyrTestHttpAnswer Post(const std::string& form)
    {
        return KyrTestHttpRequest(m_login.Web().Port(), "POST", "/login", form);
    }

    CKyrTestUpdateServer m_us;
    CKyrTestLoginServer m_login;
};

TEST_F(CKyrTestLoginServerTest, TheRouteAnswersWhatTheLauncherDecodes)
{
    const struct
    {
        const char* form;
        int status;           // decoded status
        std::string host;     // and, for 0 and 5, where it sends the launcher
        bool ownServer;
    } cases[] = {
        {"user=player1&password=Secret+1%2B%26%3D", 0, "127.0.0.1", true},
        {"password=Secret+1%2B%26%3D&user=player1", 0, "127.0.0.1", true},
        {"user=player1&password=Secret+1", 1, "", false},
        {"user=nobody&password=Secret+1%2B%26%3D", 1, "", false},
        {"user=roamer&password=pw2", 5, "127.0.0.9", false},
    };
    std::vector<int64_t> sessions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const SKyrTestHttpAnswer answer = Post(c.form);
        ASSERT_EQ(answer.m_status, 200);
        SKyrLoginReply reply;
        ASSERT_TRUE(KyrDecodeHexKeyValues(answer.m_body, reply));
        EXPECT_EQ(reply.m_status, c.status);
        EXPECT_EQ(reply.m_host, c.host);
        if (c.status == 0) {
            sessions.push_back(reply.m_sessionId);
            EXPECT_EQ(reply.m_port, m_us.GetPort());
            const std::vector<char> key = m_us.GetPublicKey();
            EXPECT_EQ(reply.m_publicKey, std::vector<unsigned char>(key.begin(), key.end()));
            EXPECT_EQ(reply.m_iv.size(), 16u);
            EXPECT_EQ(reply.m_key.size(), 16u);
            EXPECT_NE(reply.m_iv, reply.m_key);
        } else if (c.status == 5) {
            EXPECT_EQ(reply.m_port, 7777);
            EXPECT_EQ(reply.m_publicKey, (std::vector<unsigned char>{0x0a, 0x0b}));
        }
    }
    // Every good login has a session of its own.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_EQ(m_login.IssuedSessions(), sessions);
    EXPECT_EQ(m_login.LoginRequests(), 5);
    EXPECT_EQ(CKyrTestLoginServer::RefusedReply(), "3126");
}

TEST_F(CKyrTestLoginServerTest, BadRequestsGetNoReplyForTheLauncher)
{
    EXPECT_EQ(KyrTestHttpRequest(m_login.Web().Port(), "GET", "/login", "").m_status, 404);
    for (const char* form : {"", "user=player1", "password=x", "user"}) {
        SCOPED_TRACE(form);
        const SKyrTestHttpAnswer answer = Post(form);
        EXPECT_EQ(answer.m_status, 400);
        EXPECT_EQ(answer.m_body, "");
    }
    EXPECT_TRUE(m_login.IssuedSessions().empty());
    // Names of the pages' folder and a connection closed before its request (a browser's spare
    // connection, as a browser that exits leaves them) get "not found"; the server goes on.
    for (const char* path : {"/", "/.", "//"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(KyrTestHttpRequest(m_login.Web().Port(), "GET", path, "").m_status, 404);
    }
    const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_login.Web().Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(spare, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    shutdown(spare, SHUT_WR);
    char byte;
    EXPECT_GE(recv(spare, &byte, 1, 0), 0); // the server's answer or its close, not a reset
    close(spare);
    // The login page is served at the launcher's login address.
    const SKyrTestHttpAnswer page = KyrTestHttpRequest(m_login.Web().Port(), "GET", "/en/", "");
    EXPECT_EQ(page.m_status, 200);
    EXPECT_NE(page.m_body.find("fetch(\"/login\""), std::string::npos);
}

TEST_F(CKyrTestLoginServerTest, TheUpdateServerAdmitsOnlyIssuedSessions)
{
    // A launcher with a session of its own making gets no node.
    SKyrNetContainerCfg cfg = m_us.ClientCfg();
    CKyrSmartPtr<CKyrTestRouterClient> stranger(new CKyrTestRouterClient());
    ASSERT_TRUE(stranger->Start(m_us.GetPort(), cfg));
    ASSERT_TRUE(KyrTestWaitUntil([&] { return !m_us.RefusedSessions().empty(); }, 30.0));
    stranger->CloseConnection();
    EXPECT_EQ(m_us.RefusedSessions(), std::vector<int64_t>{cfg.m_iSessionId});

    // With the session of a login it gets its node.
    SKyrLoginReply reply;
    ASSERT_TRUE(KyrDecodeHexKeyValues(Post("user=player1&password=Secret+1%2B%26%3D").m_body, reply));
    cfg.m_iSessionId = reply.m_sessionId;
    CKyrSmartPtr<CKyrTestRouterClient> player(new CKyrTestRouterClient());
    ASSERT_TRUE(player->Start(m_us.GetPort(), cfg));
    EXPECT_TRUE(player->WaitForServer());
    player->CloseConnection();
    EXPECT_EQ(m_us.SessionIds(), std::vector<int64_t>{reply.m_sessionId});
    EXPECT_EQ(m_us.RefusedSessions().size(), 1u);
}

} // namespace
