// The session hand-over: the record's layout, its limits on both sides, and the pipe between two
// ends (a thread stands for the old process where no process is needed).

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <chrono>
#include <future>
#include <thread>

#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrNamedPipe.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtPipe.h"
#include "Utils/CKyrMtProcess.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using TMsg = unsigned char[KYR_PAK_PIPE_MSG_SIZE];

int32_t Int32At(const TMsg& msg, size_t offset)
{
    int32_t value;
    memcpy(&value, msg + offset, 4);
    return value;
}

SKyrUcSessionInfo Session(size_t hostLength = 9)
{
    SKyrUcSessionInfo session;
    session.m_sessionId = 0x0102030405060708;
    session.m_usPort = 4000;
    session.m_usHost = std::string(hostLength, 'h');
    session.m_gmIv = {1, 2, 3};
    session.m_gmKey = {4, 5};
    session.m_usRsaPublicKey.assign(300, 6);
    session.m_loginType = 3;
    return session;
}

class CKyrPakPipeUcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A private runtime folder: the pipe's name is fixed.
        m_runtime = KyrTestEnv().RootFolderPath() + "/run";
        std::filesystem::create_directories(m_runtime);
        std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", m_runtime.c_str(), 1);
    }
    void TearDown() override { unsetenv("KYR_RUNTIME_DIR"); }

    // Serves the session from a thread and reads it here.
    bool HandOver(const SKyrUcSessionInfo& sent, SKyrUcSessionInfo& received, bool& sendResult)
    {
        CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
        if (!pipe->CreateForRestart())
            return false;
        std::thread server([&] {
            sendResult = CKyrPakPipeUc::SendAndWait(nullptr, *pipe, sent);
            pipe = nullptr; // the old process ends: its end of the pipe closes
        });
        const bool result = CKyrPakPipeUc::Receive(received);
        server.join();
        return result;
    }

    std::string m_runtime;
};

TEST_F(CKyrPakPipeUcTest, EveryFieldAtItsOffset)
{
    TMsg msg;
    memset(msg, 0xEE, sizeof(msg));
    KyrPakPipeWriteMsg(Session(), msg);
    const unsigned char sessionId[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(msg, sessionId, 8), 0);
    EXPECT_EQ(Int32At(msg, 8), 4000);
    EXPECT_EQ(Int32At(msg, 12), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg + 16), 9), "hhhhhhhhh");
    EXPECT_EQ(Int32At(msg, 80), 3);
    EXPECT_EQ(msg[84], 1);
    EXPECT_EQ(msg[86], 3);
    EXPECT_EQ(Int32At(msg, 148), 2);
    EXPECT_EQ(msg[152], 4);
    EXPECT_EQ(msg[153], 5);
    EXPECT_EQ(Int32At(msg, 216), 300);
    EXPECT_EQ(msg[220], 6);
    EXPECT_EQ(msg[519], 6);
    EXPECT_EQ(Int32At(msg, 732), 3);
    // The rest of each field is zero.
    for (size_t offset : {25, 79, 87, 147, 154, 215, 520, 731})
        EXPECT_EQ(msg[offset], 0) << offset;

    SKyrUcSessionInfo read;
    ASSERT_TRUE(KyrPakPipeReadMsg(msg, read));
    EXPECT_EQ(read.m_sessionId, 0x0102030405060708);
    EXPECT_EQ(read.m_usHost, "hhhhhhhhh");
    EXPECT_EQ(read.m_gmIv, Session().m_gmIv);
    EXPECT_EQ(read.m_gmKey, Session().m_gmKey);
    EXPECT_EQ(read.m_usRsaPublicKey, Session().m_usRsaPublicKey);
    EXPECT_EQ(read.m_loginType, 3);
}

TEST_F(CKyrPakPipeUcTest, AFullHostGoesUnterminatedAndReadsBackByItsLength)
{
    SKyrUcSessionInfo received;
    bool sent = false;
    ASSERT_TRUE(HandOver(Session(64), received, sent));
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.m_usHost, std::string(64, 'h'));
    EXPECT_EQ(received.m_usPort, 4000);
    EXPECT_EQ(received.m_usRsaPublicKey.size(), 300u);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("msg.m_usHost=" + std::string(64, 'h') + "\nmsg.m_loginType=3"));
    // The secrets are never logged.
    for (const auto& line : KyrTestEnv().Capture().Lines())
        EXPECT_EQ(line.text.find("\x01\x02\x03"), std::string::npos);
}

TEST_F(CKyrPakPipeUcTest, EmptyVectorsGoAsLengthZero)
{
    SKyrUcSessionInfo session = Session();
    session.m_gmIv.clear();
    session.m_gmKey.clear();
    session.m_usRsaPublicKey.clear();
    TMsg msg;
    KyrPakPipeWriteMsg(session, msg);
    EXPECT_EQ(Int32At(msg, 80), 0);
    EXPECT_EQ(Int32At(msg, 148), 0);
    EXPECT_EQ(Int32At(msg, 216), 0);
    SKyrUcSessionInfo received = Session();
    bool sent = false;
    ASSERT_TRUE(HandOver(session, received, sent));
    EXPECT_TRUE(received.m_gmIv.empty());
    EXPECT_TRUE(received.m_gmKey.empty());
    EXPECT_TRUE(received.m_usRsaPublicKey.empty());
    EXPECT_EQ(received.m_sessionId, session.m_sessionId);
}

TEST_F(CKyrPakPipeUcTest, AnOverLongFieldStopsTheSendAfterTheConnect)
{
    struct SCase
    {
        const char* name;
        void (*change)(SKyrUcSessionInfo&);
        const char* line;
    };
    const SCase cases[] = {
        {"host 65", [](SKyrUcSessionInfo& s) { s.m_usHost.assign(65, 'h'); }, "Host Length > KYR_PAK_PIPE_MAX_DATA_SIZE"},
        {"IV 65", [](SKyrUcSessionInfo& s) { s.m_gmIv.assign(65, 1); }, "GmIv Length > KYR_PAK_PIPE_MAX_DATA_SIZE"},
        {"key 65", [](SKyrUcSessionInfo& s) { s.m_gmKey.assign(65, 1); }, "GmKey Length > KYR_PAK_PIPE_MAX_DATA_SIZE"},
        {"public key 513", [](SKyrUcSessionInfo& s) { s.m_usRsaPublicKey.assign(513, 1); },
         "UsRSA Length > KYR_PAK_PIPE_MAX_PUBRSA_SIZE"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        SKyrUcSessionInfo session = Session();
        c.change(session);
        SKyrUcSessionInfo received = Session();
        bool sent = true;
        EXPECT_FALSE(HandOver(session, received, sent));
        EXPECT_FALSE(sent);
        EXPECT_EQ(received.m_sessionId, 0);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        // The client had connected: the reader failed on the read, not on the open.
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to read from pipe"));
    }
}

TEST_F(CKyrPakPipeUcTest, LengthsOutsideTheirFieldsMakeTheRecordInvalid)
{
    struct SCase
    {
        size_t offset;
        int32_t length;
    };
    const SCase cases[] = {{12, 65}, {12, -1}, {80, 65}, {80, INT32_MIN}, {148, 0x7FFFFFFF}, {216, 513}, {216, -5}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        TMsg msg;
        KyrPakPipeWriteMsg(Session(), msg);
        memcpy(msg + c.offset, &c.length, 4);
        // A raw server: the record as it stands, without the sender's checks.
        HANDLE server = KyrCreateNamedPipe(KYR_PAK_PIPE_UC_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 1024, 1024, 1000);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        std::thread writer([&] {
            if (KyrConnectNamedPipe(server, nullptr) || KyrGetLastError() == ERROR_PIPE_CONNECTED) {
                DWORD written = 0;
                (void)KyrWritePipe(server, msg, sizeof(msg), &written, nullptr);
            }
        });
        SKyrUcSessionInfo received = Session();
        EXPECT_FALSE(CKyrPakPipeUc::Receive(received));
        writer.join();
        KyrCloseHandle(server);
        EXPECT_EQ(received.m_sessionId, 0);
        EXPECT_TRUE(received.m_usHost.empty());
        EXPECT_TRUE(received.m_usRsaPublicKey.empty());
    }
}

TEST_F(CKyrPakPipeUcTest, AReaderWithoutServerFailsAtOnce)
{
    SKyrUcSessionInfo received = Session();
    EXPECT_FALSE(CKyrPakPipeUc::Receive(received));
    EXPECT_EQ(received.m_usPort, 0);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CKyrPakPipeUc:: Failed to open pipe, error: 2"));
}

// A process that runs until its input closes (End): a new launcher that has not come to its pipe yet,
// or an old launcher that has not ended yet.
class CWaitingProcess
{
public:
    CWaitingProcess()
    {
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return;
        const int saved = dup(0);
        dup2(input[0], 0);
        m_process = new CKyrMtProcess(L"sh -c \"read line; exit 0\"", L"");
        dup2(saved, 0);
        close(saved);
        close(input[0]);
        m_input = input[1];
    }
    ~CWaitingProcess() { End(); }
    void End()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
    }
    CKyrMtProcess* Get() const { return m_process.Get(); }
    DWORD Id() const { return m_process ? m_process->GetProcessId() : 0; }
    bool IsRunning() { return m_process && m_process->IsRunning(); }

private:
    CKyrSmartPtr<CKyrMtProcess> m_process;
    int m_input = -1;
};

TEST_F(CKyrPakPipeUcTest, ANewProcessThatEndsBeforeConnectingEndsTheWait)
{
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    ASSERT_TRUE(pipe->CreateForRestart());
    // The new process reads the pipe only after its input closes: the send finds it running.
    CWaitingProcess process;
    ASSERT_TRUE(process.IsRunning());
    std::thread closer([&] { process.End(); });
    EXPECT_FALSE(CKyrPakPipeUc::SendAndWait(process.Get(), *pipe, Session()));
    closer.join();
    // Whether the process ended before the wait began or during it, the end of the process ended the
    // send, not the time-out.
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CKyrPakPipeUc:: The new process has ended"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Waiting for the new process failed"));
}

// The hand-over from a pipe served here to a new launcher in a thread, which takes the session and
// waits for the old launcher to let go; wentOn says whether it went on. The old launcher ends, at the
// latest, with this object.
struct SHandOverToANewLauncher
{
    explicit SHandOverToANewLauncher(CWaitingProcess& oldLauncher) : old(oldLauncher)
    {
        if (!pipe->CreateForRestart())
            return;
        copy = std::thread([this] {
            HANDLE kept = INVALID_HANDLE_VALUE;
            const bool took = CKyrPakPipeUc::Receive(received, &kept);
            went.set_value(took && CKyrPakPipeUc::WaitForRelease(kept, old.Id()));
        });
        sent = CKyrPakPipeUc::SendAndWait(nullptr, *pipe, Session());
    }
    ~SHandOverToANewLauncher()
    {
        old.End();
        if (copy.joinable())
            copy.join();
    }

    CWaitingProcess& old;
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    SKyrUcSessionInfo received;
    std::promise<bool> went;
    std::future<bool> wentOn = went.get_future();
    std::thread copy;
    bool sent = false;
};

// The new launcher takes the session, answers and keeps its end; it goes on once the old one has
// said that it let go and closed its end, while the old process still runs. Release also gives the
// pipe's name back, which the old launcher holds until then: the new one can hand over to a copy
// of its own.
TEST_F(CKyrPakPipeUcTest, TheNewLauncherGoesOnOnceTheOldOneHasLetGo)
{
    CWaitingProcess old;
    ASSERT_TRUE(old.IsRunning());
    SHandOverToANewLauncher handOver(old);
    ASSERT_TRUE(handOver.sent);
    CKyrSmartPtr<CKyrPakPipeUc> next = new CKyrPakPipeUc();
    EXPECT_FALSE(next->CreateForRestart());
    EXPECT_TRUE(handOver.pipe->Release());
    ASSERT_EQ(handOver.wentOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(handOver.wentOn.get());
    EXPECT_TRUE(old.IsRunning());
    EXPECT_EQ(handOver.received.m_sessionId, Session().m_sessionId);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("has let go of the install folder"));
    next = new CKyrPakPipeUc();
    EXPECT_TRUE(next->CreateForRestart());
}

// An old launcher that closes its end without a word (the window's, or one of an earlier version
// that ends right after the hand-over) may still hold the folder: the new one waits for its end.
TEST_F(CKyrPakPipeUcTest, AnOldLauncherThatSaysNothingIsWaitedForUntilItEnds)
{
    CWaitingProcess old;
    ASSERT_TRUE(old.IsRunning());
    SHandOverToANewLauncher handOver(old);
    ASSERT_TRUE(handOver.sent);
    std::future<bool>& result = handOver.wentOn;
    handOver.pipe = nullptr;
    // The new launcher has seen the end close and waits for the process, which still runs.
    const std::string waiting = "Waiting previous application, pid = " + std::to_string(old.Id());
    EXPECT_TRUE(KyrTestWaitUntil([&] { return KyrTestEnv().Capture().Contains(waiting); }, 60.0));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    old.End();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(CKyrPakPipeUcTest, APipeThatWasNotCreatedSendsNothing)
{
    CKyrPakPipeUc pipe;
    EXPECT_FALSE(CKyrPakPipeUc::SendAndWait(nullptr, pipe, Session()));
}

// Fills a frame of its own, lets the game answer, waits until the pipe took the answer in and says
// how many of the frame's bytes changed. Called where the serving function's frame was.
__attribute__((noinline)) int BytesChangedByALateAnswer(CKyrMtEvent& event, std::promise<void>& answer)
{
    volatile unsigned char frame[4096];
    for (volatile unsigned char& byte : frame)
        byte = 0x5a;
    answer.set_value();
    EXPECT_EQ(KyrWaitForSingleObject(event.GetHandle(), INFINITE), WAIT_OBJECT_0);
    int changed = 0;
    for (const volatile unsigned char& byte : frame)
        changed += byte != 0x5a ? 1 : 0;
    return changed;
}

// The game answers the session message only after the launcher stopped waiting for the answer (a
// short wait here): the late byte is written nowhere in the launcher's memory (ASan reports a write
// outside live memory; the frame now where the serving function's was stays as it is), and serving
// counts as done, so the game's start goes on.
TEST_F(CKyrPakPipeUcTest, AGamesAnswerAfterTheWaitGaveUpLandsNowhere)
{
    const std::string name = "\\\\.\\pipe\\KyrLateAnswer";
    CKyrSmartPtr<CKyrMtPipe> pipe = new CKyrMtPipe();
    ASSERT_TRUE(pipe->Create(name, 10.0f));
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    std::promise<void> answer;
    std::thread game([&] {
        HANDLE client = KyrOpenPipeClient(name.c_str());
        unsigned char msg[KYR_GAME_SESSION_MSG_SIZE];
        DWORD read = 0;
        if (client == INVALID_HANDLE_VALUE || !KyrReadPipe(client, msg, sizeof(msg), &read, nullptr))
            return;
        answer.get_future().wait();
        DWORD written = 0;
        (void)KyrWritePipe(client, "A", 1, &written, nullptr);
        KyrCloseHandle(client);
    });
    unsigned char msg[KYR_GAME_SESSION_MSG_SIZE] = {1, 2, 3};
    const bool served = KyrUcServePipeMessage(*pipe, event, nullptr, name.c_str(), msg, sizeof(msg), 10.0f, 0.2f,
                                              nullptr);
    if (served)
        EXPECT_EQ(BytesChangedByALateAnswer(event, answer), 0);
    else
        answer.set_value();
    game.join();
    EXPECT_TRUE(served);
}

} // namespace
