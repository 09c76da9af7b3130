#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrNamedPipe.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtPipe.h"
#include "Utils/CKyrSmartPtr.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Utils/OsServices/KyrTestChildRun.h"

namespace {

std::string PipeName(const char* what)
{
    return std::string("\\\\.\\pipe\\KyrPipeTest.") + std::to_string(getpid()) + "." + what;
}

bool IsSet(CKyrMtEvent& event) { return KyrWaitForSingleObject(event.GetHandle(), 0) == WAIT_OBJECT_0; }

// Waits for the pending operation and returns its result.
bool Complete(CKyrMtPipe& pipe, CKyrMtEvent& event, DWORD* transferred = nullptr)
{
    EXPECT_EQ(KyrWaitForSingleObject(event.GetHandle(), INFINITE), WAIT_OBJECT_0);
    DWORD bytes = 0;
    bool ok = KyrGetOverlappedResult(pipe.GetHandle(), pipe.GetOverlapped(), &bytes, false);
    if (transferred != nullptr)
        *transferred = bytes;
    return ok;
}

std::string ReadMessage(HANDLE client, DWORD bufferSize, DWORD* error)
{
    std::string buffer(bufferSize, '\0');
    DWORD read = 0;
    *error = KyrReadPipe(client, buffer.data(), bufferSize, &read, nullptr) ? ERROR_SUCCESS : KyrGetLastError();
    buffer.resize(read);
    return buffer;
}

TEST(CKyrMtPipe, OneServerPerName)
{
    auto first = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(first->Create(PipeName("single"), 10.0f));
    auto second = KyrMakeRef<CKyrMtPipe>();
    EXPECT_FALSE(second->Create(PipeName("single"), 10.0f));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CreateNamedPipe() has failed, error: 5"));
    auto unnamed = KyrMakeRef<CKyrMtPipe>();
    EXPECT_FALSE(unnamed->Create("KyrPipeWithoutPrefix", 10.0f));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("CreateNamedPipe() has failed, error: 123"));

    // The name is free again once its server is gone.
    first = nullptr;
    EXPECT_TRUE(second->Create(PipeName("single"), 10.0f));
}

// A client that looks for its server (KyrWaitNamedPipe, and a failed open) only looks at the
// server's lock: looking while the server is being created never makes the creation fail, as when the
// game looks for its second pipe while the launcher makes it. Many creations under steady looks.
TEST(CKyrMtPipe, AClientLookingForItsServerNeverKeepsItFromStarting)
{
    const std::string name = PipeName("looked-for");
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::thread client([&] {
        while (!stop) {
            (void)KyrWaitNamedPipe(name.c_str(), 1);
            HANDLE handle = KyrOpenPipeClient(name.c_str());
            if (handle != INVALID_HANDLE_VALUE)
                KyrCloseHandle(handle);
            ++looks;
        }
    });
    int refused = 0;
    DWORD error = ERROR_SUCCESS;
    for (int i = 0; i < 3000; ++i) {
        HANDLE server = KyrCreateNamedPipe(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_MESSAGE, 1, 1024, 1024, 1000);
        if (server == INVALID_HANDLE_VALUE) {
            ++refused;
            error = KyrGetLastError();
        } else {
            KyrCloseHandle(server);
        }
    }
    stop = true;
    client.join();
    EXPECT_EQ(refused, 0) << "last error " << error;
    EXPECT_GT(looks.load(), 0);
}

TEST(CKyrMtPipe, ServerOfAKilledProcessLeavesTheNameFree)
{
    ASSERT_EQ(RunTestChild({"pipe-crash", PipeName("crash")}), 128 + SIGKILL);
    EXPECT_EQ(KyrOpenPipeClient(PipeName("crash").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("crash"), 10.0f));
    HANDLE client = KyrOpenPipeClient(PipeName("crash").c_str());
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    KyrCloseHandle(client);
}

TEST(CKyrMtPipe, ClientThatConnectedBeforeTheAcceptIsTakenAtOnce)
{
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("early"), 10.0f));
    EXPECT_TRUE(KyrWaitNamedPipe(PipeName("early").c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    HANDLE client = KyrOpenPipeClient(PipeName("early").c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);

    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Pipe is already connected"));
    EXPECT_TRUE(IsSet(event));
    EXPECT_TRUE(Complete(*pipe, event));

    // The one instance is taken: further clients are told the pipe is busy.
    EXPECT_EQ(KyrOpenPipeClient(PipeName("early").c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(KyrGetLastError(), ERROR_PIPE_BUSY);
    KyrCloseHandle(client);
    EXPECT_FALSE(KyrWaitNamedPipe(PipeName("nobody-serves-this").c_str(), 0));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CKyrMtPipe, MessagesKeepTheirBoundariesBothWays)
{
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("messages"), 10.0f));
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    EXPECT_FALSE(IsSet(event)); // nobody has connected yet
    HANDLE client = KyrOpenPipeClient(PipeName("messages").c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Complete(*pipe, event));

    const std::string messages[] = {std::string(736, 's'), "x", std::string(301, '\0')};
    for (const auto& message : messages) {
        ASSERT_TRUE(pipe->BeginWrite(event, message.data(), static_cast<DWORD>(message.size())));
        DWORD written = 0;
        ASSERT_TRUE(Complete(*pipe, event, &written));
        EXPECT_EQ(written, message.size());
    }
    DWORD error = 0;
    EXPECT_EQ(ReadMessage(client, 1024, &error), messages[0]);
    EXPECT_EQ(error, ERROR_SUCCESS);
    EXPECT_EQ(ReadMessage(client, 1024, &error), messages[1]);
    // A buffer smaller than the message: the part that fits, then the rest.
    EXPECT_EQ(ReadMessage(client, 200, &error), messages[2].substr(0, 200));
    EXPECT_EQ(error, ERROR_MORE_DATA);
    EXPECT_EQ(ReadMessage(client, 200, &error), messages[2].substr(200));
    EXPECT_EQ(error, ERROR_SUCCESS);

    // The client's one-byte acknowledgement, read while pending and when already there.
    char ack = 0;
    ASSERT_TRUE(pipe->BeginRead(event, &ack));
    DWORD written = 0;
    ASSERT_TRUE(KyrWritePipe(client, "A", 1, &written, nullptr));
    DWORD read = 0;
    ASSERT_TRUE(Complete(*pipe, event, &read));
    EXPECT_EQ(read, 1u);
    EXPECT_EQ(ack, 'A');
    ASSERT_TRUE(KyrWritePipe(client, "B", 1, &written, nullptr));
    ASSERT_TRUE(pipe->BeginRead(event, &ack));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ReadFile() succeeded immediately"));
    EXPECT_TRUE(Complete(*pipe, event));
    EXPECT_EQ(ack, 'B');
    KyrCloseHandle(client);
}

TEST(CKyrMtPipe, ClientLeavingEndsTheRead)
{
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("gone"), 10.0f));
    HANDLE client = KyrOpenPipeClient(PipeName("gone").c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    ASSERT_TRUE(Complete(*pipe, event));

    // A read waiting when the client goes completes with the broken-pipe error ...
    char byte = 0;
    ASSERT_TRUE(pipe->BeginRead(event, &byte));
    KyrCloseHandle(client);
    EXPECT_FALSE(Complete(*pipe, event));
    EXPECT_EQ(KyrGetLastError(), ERROR_BROKEN_PIPE);
    // ... and a read started afterwards fails at once; writes fail too.
    EXPECT_FALSE(pipe->BeginRead(event, &byte));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ReadFile() has failed, error: 109"));
    EXPECT_FALSE(pipe->BeginWrite(event, "x", 1));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("WriteFile() has failed, error: 232"));
}

TEST(CKyrMtPipe, ClosingAbandonsAPendingOperation)
{
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("abandon"), 10.0f));
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    pipe = nullptr;
    EXPECT_TRUE(IsSet(event)); // whoever waits on it wakes up
}

// A caller that gave up on a pending read may free its buffer: the answer that comes afterwards
// stays with the pipe (ASan reports any write into the freed buffer), and the pipe reads on.
TEST(CKyrMtPipe, AnAnswerAfterTheReaderGaveUpStaysWithThePipe)
{
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("late"), 10.0f));
    HANDLE client = KyrOpenPipeClient(PipeName("late").c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    ASSERT_TRUE(Complete(*pipe, event));

    auto* buffer = new char[1]{0};
    ASSERT_TRUE(pipe->BeginRead(event, buffer));
    EXPECT_FALSE(IsSet(event));
    delete[] buffer;
    DWORD written = 0;
    ASSERT_TRUE(KyrWritePipe(client, "L", 1, &written, nullptr));
    EXPECT_EQ(KyrWaitForSingleObject(event.GetHandle(), INFINITE), WAIT_OBJECT_0);

    ASSERT_TRUE(KyrWritePipe(client, "N", 1, &written, nullptr));
    char next = 0;
    ASSERT_TRUE(pipe->BeginRead(event, &next));
    EXPECT_TRUE(Complete(*pipe, event));
    EXPECT_EQ(next, 'N');
    KyrCloseHandle(client);
}

TEST(CKyrMtPipe, ClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a client as another user";
    auto pipe = KyrMakeRef<CKyrMtPipe>();
    ASSERT_TRUE(pipe->Create(PipeName("uid"), 10.0f));
    CKyrMtEvent event(true);
    ASSERT_TRUE(pipe->BeginAccept(event));
    std::string socketFile = KyrRuntimeFileName(PipeName("uid").substr(9), ".pipe");
    // 11: connected past the folder's permissions and then dropped by the server's user check;
    // 10: stopped by the folder's permissions before reaching the server.
    struct SCase
    {
        const char* keepDac;
        int expected;
    };
    for (const SCase& c : {SCase{"1", 11}, SCase{"0", 10}}) {
        SCOPED_TRACE(c.keepDac);
        EXPECT_EQ(RunTestChild({"connect-as-nobody", KyrRuntimeDir(), socketFile, c.keepDac}), c.expected);
        EXPECT_FALSE(IsSet(event));
    }
    // The server still waits for its own user's client.
    HANDLE client = KyrOpenPipeClient(PipeName("uid").c_str());
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Complete(*pipe, event));
    KyrCloseHandle(client);
}

} // namespace
