// The login step's dialogue on one server connection: which packet it takes in which state, what it
// sends, what it reports to the container, and what a second Start or an empty password does. The
// test plays the server and writes its packets by hand.

#include "KyrNetProtocol/CKyrSecurityPackets.h"
#include "KyrNetProtocol/Router/CKyrLogin.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "tests/KyrNetProtocol/Startup/KyrStartupTestUtil.h"

namespace {

enum EPacket { HELLO_REPLY, LOGIN_REPLY, ERROR, ERROR_US, ERROR_BANNED, ADD_UPPER };

constexpr const char* kUnexpected = "Unexpected type of packet during initialization, state: ";

class LoginTest : public StartupFixture
{
protected:
    void SetUp() override
    {
        StartupFixture::SetUp();
        ASSERT_TRUE(m_provider.Acquire(true));
        m_serverChallenge.assign(20, 's');
        m_cfg.m_strUserName = L"player";
    }

    void StartLogin(const std::wstring& password)
    {
        m_cfg.m_strPassword = password;
        StartClient(1);
    }

    // A new server connection: its step has sent AuthHello, whose challenge is kept.
    void Connect()
    {
        m_up = StartupFixture::Connect();
        auto frames = ReadFrames(m_up, 1);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].log.rfind("[AuthHello", 0), 0u) << frames[0].log;
        SKyrRouterPacketBody hello = BodyOf(frames[0], KYR_PACK_AUTH_HELLO);
        EXPECT_EQ(hello.m_userName, L"player");
        ASSERT_EQ(hello.m_data.size(), 20u);
        m_clientChallenge = hello.m_data;
    }

    std::vector<char> Sha1(const std::vector<char>& data)
    {
        std::vector<char> digest;
        EXPECT_TRUE(CKyrCrHash::Calculate(m_provider, data.data(), static_cast<int>(data.size()), digest));
        return digest;
    }

    // The server's packets for this connection, with bodies a server would send after a login with an
    // empty password (no key: nothing is encrypted). Each is sound in its own state, so a step that
    // took one in the wrong state would report a result.
    std::vector<char> Frame(EPacket packet)
    {
        CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
        CKyrRawPacket::CSerializerRouter serializer(nullptr, writer.Get());
        switch (packet) {
        case HELLO_REPLY: return ControlFrame(KYR_PACK_AUTH_HELLO_REPLY, KYR_DNS_NONE, m_serverChallenge);
        case LOGIN_REPLY: {
            int64_t sessionId = 77;
            int port = 4321;
            std::string host = "10.1.2.3";
            std::vector<char> bytes = {'b'};
            std::vector<SKyrSecurityListRecord> list;
            EXPECT_TRUE(serializer.Serialize(sessionId) && serializer.Serialize(port) && serializer.Serialize(host) &&
                        serializer.Serialize(bytes) && KyrSerializeListRecords(list, serializer));
            std::vector<char> plain =
                Concat({Sha1(m_clientChallenge), std::vector<char>(16, '1'), std::vector<char>(16, '2'), Bytes(*writer)});
            EXPECT_TRUE(CKyrSecurityPackets::PadToBlock(plain));
            return ControlFrame(KYR_PACK_AUTH_LOGIN_REPLY, KYR_DNS_NONE, plain);
        }
        case ERROR: return ControlFrame(KYR_PACK_AUTH_ERROR, 5);
        case ERROR_US: {
            int port = 777;
            std::string host = "10.9.9.9";
            std::vector<char> bytes = {'u'};
            EXPECT_TRUE(serializer.Serialize(port) && serializer.Serialize(host) && serializer.Serialize(bytes));
            return ControlFrame(KYR_PACK_AUTH_ERROR_US, 6, MacBody(Bytes(*writer)));
        }
        case ERROR_BANNED: {
            // Two records with dates a server can write.
            std::vector<SKyrSecurityListRecord> list(2);
            for (auto& record : list)
                record.m_time0 = record.m_time1 = {2026, 1, 2, 3, 4, 5, 6};
            EXPECT_TRUE(KyrSerializeListRecords(list, serializer));
            return ControlFrame(KYR_PACK_AUTH_ERROR_BANNED, 7, MacBody(Bytes(*writer)));
        }
        case ADD_UPPER: return AddUpperFrame(20, KYR_DNS_NONE, 5);
        }
        return {};
    }

    // MAC block (SHA-1 of the client's challenge and the payload, padded) and the payload.
    std::vector<char> MacBody(const std::vector<char>& payload)
    {
        std::vector<char> mac = Sha1(Concat({m_clientChallenge, payload}));
        EXPECT_TRUE(CKyrSecurityPackets::PadToBlock(mac));
        return Concat({mac, payload});
    }

    CKyrCrProv m_provider;
    SPair m_up;
    std::vector<char> m_clientChallenge;
    std::vector<char> m_serverChallenge;
};

// Every packet is taken only in the state the dialogue expects it in; anything else ends the step
// with the warning, reports nothing and sends nothing. The bodies are valid (empty password), so a
// packet taken in the wrong state would show as a result or an extra AuthLogin.
TEST_F(LoginTest, EachPacketIsTakenOnlyInItsState)
{
    const std::string succeeded = "LoginSucceeded(77,10.1.2.3:4321)";
    const std::string failed = "LoginFailed(5,:0,0)";
    const std::string failedUs = "LoginFailed(6,10.9.9.9:777,0)";
    const std::string banned = "LoginFailed(7,:0,2)";
    const struct
    {
        const char* name;
        std::vector<EPacket> packets;
        std::vector<bool> taken;
        std::vector<std::string> results;
        int logins; // AuthLogin packets sent
        int state;
        int warnedIn; // state named by the warning line, -1: no warning
    } cases[] = {
        {"good login", {HELLO_REPLY, LOGIN_REPLY}, {true, true}, {succeeded}, 1, CKyrLogin::STATE_FINISHED, -1},
        {"error while waiting for the hello reply", {ERROR}, {true}, {failed}, 0, CKyrLogin::STATE_FINISHED, -1},
        {"error after the login", {HELLO_REPLY, ERROR}, {true, true}, {failed}, 1, CKyrLogin::STATE_FINISHED, -1},
        {"update server elsewhere", {HELLO_REPLY, ERROR_US}, {true, true}, {failedUs}, 1, CKyrLogin::STATE_FINISHED, -1},
        {"banned", {HELLO_REPLY, ERROR_BANNED}, {true, true}, {banned}, 1, CKyrLogin::STATE_FINISHED, -1},
        // Out of order.
        {"login reply before the hello reply", {LOGIN_REPLY}, {false}, {}, 0, CKyrLogin::STATE_FINISHED, 1},
        {"update server elsewhere before the hello reply", {ERROR_US}, {false}, {}, 0, CKyrLogin::STATE_FINISHED, 1},
        {"banned before the hello reply", {ERROR_BANNED}, {false}, {}, 0, CKyrLogin::STATE_FINISHED, 1},
        {"second hello reply", {HELLO_REPLY, HELLO_REPLY}, {true, false}, {}, 1, CKyrLogin::STATE_FINISHED, 2},
        {"another step's packet", {HELLO_REPLY, ADD_UPPER}, {true, false}, {}, 1, CKyrLogin::STATE_FINISHED, 2},
        // After the result nothing more is taken or reported.
        {"error after the success", {HELLO_REPLY, LOGIN_REPLY, ERROR}, {true, true, false}, {succeeded}, 1,
         CKyrLogin::STATE_FINISHED, 3},
        {"hello reply after an error", {ERROR, HELLO_REPLY}, {true, false}, {failed}, 0, CKyrLogin::STATE_FINISHED, 3},
        {"second error", {ERROR, ERROR}, {true, false}, {failed}, 0, CKyrLogin::STATE_FINISHED, 3},
    };
    StartLogin(L"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        Results().clear();
        ASSERT_NO_FATAL_FAILURE(Connect());
        for (size_t i = 0; i < c.packets.size(); ++i)
            EXPECT_EQ(Receive(m_up.near, Frame(c.packets[i])), c.taken[i]) << "packet " << i;
        EXPECT_EQ(Results(), c.results);
        EXPECT_EQ(Step<CKyrLogin>()->GetState(), c.state);
        auto sent = ReadFrames(m_up, static_cast<size_t>(c.logins));
        ASSERT_EQ(sent.size(), static_cast<size_t>(c.logins));
        for (const auto& frame : sent)
            EXPECT_EQ(frame.log.rfind("[AuthLogin", 0), 0u) << frame.log;
        EXPECT_TRUE(NothingSent(m_up));
        const std::string warning = kUnexpected + std::to_string(c.warnedIn) + ": packet: [";
        EXPECT_EQ(KyrTestEnv().Capture().Count(kUnexpected), c.warnedIn < 0 ? 0 : 1);
        if (c.warnedIn >= 0) {
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(warning)) << warning;
        }
        EXPECT_FALSE(Router()->IsReady());
    }
}

// A second Start is refused with the assertion line and leaves the running dialogue alone.
TEST_F(LoginTest, ASecondStartIsRefusedAndChangesNothing)
{
    StartLogin(L"");
    ASSERT_NO_FATAL_FAILURE(Connect());
    CKyrLogin* step = Step<CKyrLogin>();
    const std::vector<char> challenge = step->GetChallenge();
    EXPECT_EQ(challenge, m_clientChallenge);

    EXPECT_FALSE(step->Start(m_up.near.Get()));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_state == STATE_CREATED"), 1);
    EXPECT_EQ(step->GetState(), CKyrLogin::STATE_HELLO_SENT);
    EXPECT_EQ(step->GetChallenge(), challenge);
    EXPECT_TRUE(NothingSent(m_up));

    // The login goes on with the first challenge, and a Start after the end is refused as well.
    EXPECT_TRUE(Receive(m_up.near, Frame(HELLO_REPLY)));
    EXPECT_TRUE(Receive(m_up.near, Frame(LOGIN_REPLY)));
    EXPECT_EQ(Results(), std::vector<std::string>{"LoginSucceeded(77,10.1.2.3:4321)"});
    EXPECT_FALSE(step->Start(m_up.near.Get()));
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_state == STATE_CREATED"), 2);
    EXPECT_EQ(step->GetState(), CKyrLogin::STATE_FINISHED);
    ReadFrames(m_up, 1); // the AuthLogin
    EXPECT_TRUE(NothingSent(m_up));
}

// AuthLogin always carries 48 bytes: IV, then SHA-1 of the server's challenge padded to 32 bytes;
// plain with an empty password, else encrypted with the key derived from the password's SHA-1.
TEST_F(LoginTest, AnEmptyPasswordStillSendsAuthLoginWithThePlainProof)
{
    for (const std::wstring& password : {std::wstring(), std::wstring(L"s\u00e9cret")}) {
        SCOPED_TRACE(password.empty() ? "empty password" : "password");
        StartLogin(password);
        ASSERT_NO_FATAL_FAILURE(Connect());
        ASSERT_TRUE(Receive(m_up.near, Frame(HELLO_REPLY)));
        EXPECT_EQ(Step<CKyrLogin>()->GetState(), CKyrLogin::STATE_LOGIN_SENT);
        auto frames = ReadFrames(m_up, 1);
        ASSERT_EQ(frames.size(), 1u);
        std::vector<char> body = BodyOf(frames[0], KYR_PACK_AUTH_LOGIN).m_data;
        ASSERT_EQ(body.size(), static_cast<size_t>(CKyrSecurityPackets::AUTH_LOGIN_SIZE));
        std::vector<char> proof(body.begin() + CKyrSecurityPackets::IV_SIZE, body.end());
        const std::vector<char> expected = Sha1(m_serverChallenge);
        if (!password.empty()) {
            EXPECT_NE(std::vector<char>(proof.begin(), proof.begin() + 20), expected);
            const std::vector<unsigned char> utf16 = CKyrStrConversion::WideToUtf16Le(password);
            std::vector<char> secret;
            CKyrCrKey key;
            ASSERT_TRUE(CKyrCrHash::Calculate(m_provider, utf16.data(), static_cast<int>(utf16.size()), secret));
            ASSERT_TRUE(key.Derive(m_provider, secret.data(), static_cast<int>(secret.size())));
            ASSERT_TRUE(key.SetIV(body.data()));
            ASSERT_TRUE(key.Decrypt(proof.data(), static_cast<int>(proof.size())));
        }
        EXPECT_EQ(std::vector<char>(proof.begin(), proof.begin() + 20), expected);
    }
}

} // namespace
