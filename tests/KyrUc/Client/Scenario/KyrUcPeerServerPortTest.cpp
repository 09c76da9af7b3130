// A launcher that accepts peers, run as a player runs it, whose peer server's address and port another
// process holds when it starts (a server of another program, another user's launcher). It says so in
// one line, announces its peer server as not running, and over a minute of the port held it makes no
// thread and writes no line per attempt (nor a negative wait); once the holder leaves, its acceptor
// takes the port and the launcher announces it, and the port takes connections.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/KyrTestSwarmLauncher.h"

namespace {

const char kLauncherIp[] = "127.0.0.2";
// The launcher's clock runs twice as fast: its download's first estimate comes 30 s into the run,
// and its peer server's time limit (600 s of its clock) lies far beyond the test.
constexpr int kClockScale = 2;
// At this rate the swarm build needs over 600 s of the launcher's clock, so that its estimate finds the
// three minutes that start its peer-to-peer side at the first check or, at the latest, at the second.
// The build's file of equal blocks is completed by the first of them that arrives, sixteen blocks at
// once, and the minute that block falls into seems far faster: at 40,000 bytes a second that minute's
// estimate was 120 s when it was the first, and the download, half done by then, stayed below 180 s
// at every later check, so the peer server never started.
constexpr int64_t kServerRate = 16000;

sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Another process that listens on ip:port until it is ended; -1 when it could not take the port.
pid_t HoldPort(const char* ip, int port)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process.
        close(ready[0]);
        const sockaddr_in address = Address(ip, port);
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        const char ok = s >= 0 && bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                                listen(s, 16) == 0
                            ? 1
                            : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char ok = 0;
    const bool held = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!held && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return held ? pid : -1;
}

int Occurrences(const std::string& text, const std::string& fragment)
{
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

int ThreadsOf(pid_t pid)
{
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

class KyrUcPeerServerPortTest : public testing::Test
{
protected:
    void TearDown() override
    {
        std::vector<SKyrTestSwarmLauncher> launchers{m_launcher};
        KyrTestEndSwarmLaunchers(launchers);
        EndHolder();
        m_server.Stop();
    }
    void EndHolder()
    {
        if (m_holder > 0) {
            kill(m_holder, SIGTERM);
            waitpid(m_holder, nullptr, 0);
        }
        m_holder = -1;
    }
    bool Announced(const std::string& call)
    {
        return KyrTestSwarmWait(
            [&] {
                const auto calls = m_server.Calls().Calls();
                return std::find(calls.begin(), calls.end(), call) != calls.end();
            },
            180);
    }

    CKyrTestUpdateServer m_server;
    SKyrTestPublishCfg m_cfg;
    SKyrTestSwarmLauncher m_launcher;
    pid_t m_holder = -1;
};

TEST_F(KyrUcPeerServerPortTest, AHeldPortIsToldOnceTriedQuietlyAndAnnouncedOnceItIsFree)
{
    const std::string root = KyrTestEnv().RootFolderPath();
    ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, m_cfg, root + "/build"));
    m_server.SetDataRateCap(kServerRate);
    const int port = KyrTestFreePort();
    m_holder = HoldPort(kLauncherIp, port);
    ASSERT_GT(m_holder, 0) << "the holder could not take " << kLauncherIp << ":" << port;

    m_launcher.m_ip = kLauncherIp;
    m_launcher.m_folder = root + "/launcher";
    m_launcher.m_session = 5001;
    m_launcher.m_accepting = true;
    m_launcher.m_peerPort = port;
    m_launcher.m_clockScale = kClockScale;
    ASSERT_TRUE(KyrTestStartSwarmLauncher(m_server, m_cfg, root + "/build", m_launcher));
    const std::string address = std::string(kLauncherIp) + "," + std::to_string(port);
    ASSERT_TRUE(Announced("SetMyMode(1,0," + address + ",0)")) << m_launcher.Output() << m_launcher.Logs();

    // A minute of real time with the port held.
    const int threadsBefore = ThreadsOf(m_launcher.m_pid);
    int threadsMost = threadsBefore;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        threadsMost = std::max(threadsMost, ThreadsOf(m_launcher.m_pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string logs = m_launcher.Logs();
    printf("Launcher threads over the minute: %d at its start, at most %d; acceptor lines: %d\n", threadsBefore,
           threadsMost, Occurrences(logs, "[ACCEPTOR]"));
    const std::string told = "Port " + std::to_string(port) + " cannot be taken: bind failed";
    EXPECT_EQ(Occurrences(logs, told), 1) << logs;
    EXPECT_EQ(Occurrences(logs, "Acceptor thread is created"), 1);
    EXPECT_EQ(Occurrences(logs, "op: bind"), 0);
    EXPECT_EQ(Occurrences(logs, "Negative timeout"), 0);
    // Its start, the line above and nothing per attempt.
    EXPECT_LE(Occurrences(logs, "[ACCEPTOR]"), 3);
    EXPECT_EQ(Occurrences(logs, "The peer server does not listen on port " + std::to_string(port) + " yet"), 1);

    // The holder leaves: the acceptor takes the port at its next attempt, and the port is announced.
    EndHolder();
    ASSERT_TRUE(Announced("SetMyMode(1,1," + address + ",0)")) << m_launcher.Logs();
    const sockaddr_in peerServer = Address(kLauncherIp, port);
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(connect(probe, reinterpret_cast<const sockaddr*>(&peerServer), sizeof(peerServer)), 0)
        << "the announced port refuses connections";
    close(probe);
    const std::string after = m_launcher.Logs();
    EXPECT_EQ(Occurrences(after, "Port " + std::to_string(port) + " is taken after "), 1);
    EXPECT_EQ(Occurrences(after, "The peer server listens on port " + std::to_string(port) + " now"), 1);
    EXPECT_EQ(Occurrences(after, "Acceptor thread is created"), 1);
}

} // namespace
