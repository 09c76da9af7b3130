// The outgoing-connection report: the adapter of a loopback connection from the system, and adapters
// from a fake library (no friendly name, a description with '%', no match, an overflowing answer, the
// library missing).

#include "KyrNetProtocol/Transport/KyrOutgoingConnectionInfo.h"
#include "Platform/KyrIpHelper.h"
#include "tests/KyrNetProtocol/Transport/KyrTransportTestFixture.h"

namespace {

// What the fake library answers.
std::vector<SKyrIpAdapter> g_adapters;
// Returned whatever the list holds; 0 means success. Both globals keep their values from one test
// to the next, so a test sets both before it installs the fake.
DWORD g_adaptersResult = 0;

DWORD FakeGetAdaptersAddresses(int, DWORD, std::vector<SKyrIpAdapter>& adapters, DWORD)
{
    adapters = g_adapters;
    return g_adaptersResult;
}

// Four different values, so a counter printed under the wrong label changes the expected text.
DWORD FakeGetTcpStatistics(MIB_TCPSTATS* statistics)
{
    *statistics = MIB_TCPSTATS{};
    statistics->dwInSegs = 1;
    statistics->dwOutSegs = 2;
    statistics->dwRetransSegs = 3;
    statistics->dwInErrs = 4;
    return 0;
}

SKyrIpAdapter Adapter(const std::wstring& description, const std::wstring& friendlyName, DWORD type, const char* ip)
{
    SKyrIpAdapter adapter{description, friendlyName, type, {}};
    SKyrIpAdapterAddress address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address.address);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &in->sin_addr);
    address.length = sizeof(sockaddr_in);
    adapter.unicastAddresses.push_back(address);
    return adapter;
}

class OutgoingConnectionInfoTest : public TransportTest
{
protected:
    void TearDown() override
    {
        // Takes the fake out before the base class closes the transport, so it does not stay in
        // place for the next test.
        KyrSetIpHelperForTest(nullptr);
        TransportTest::TearDown();
    }
    // Called before a KyrIpHlpModule is constructed. With missing set, the fake stands for a
    // library that cannot be loaded, which gives the load-failure line instead of an adapter.
    void UseFake(bool missing = false)
    {
        SKyrIpHelperFake fake{missing, &FakeGetAdaptersAddresses, &FakeGetTcpStatistics};
        KyrSetIpHelperForTest(&fake);
    }
    // Gives the first captured line that starts with the report text, or an empty string when
    // there is none. Since the earliest match wins, the capture has to be cleared before a second
    // report is looked up.
    std::string Line()
    {
        for (const auto& line : KyrTestEnv().Capture().Lines()) {
            if (line.text.rfind("Outgoing connection info.", 0) == 0)
                return line.text;
        }
        return std::string();
    }
};

TEST_F(OutgoingConnectionInfoTest, ALoopbackConnectionNamesTheLoopbackAdapter)
{
    Connect();
    KyrIpHlpModule module;
    ASSERT_TRUE(KyrLogOutgoingConnectionInfo(m_client, module));
    std::string line = Line();
    // The system picks the client's local port, so the expected text stops at the colon before it;
    // the remote port is the listening one.
    EXPECT_NE(line.find(" Remote addr: 127.0.0.1:" + std::to_string(m_port) + ", Local addr: 127.0.0.1:"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("[TYPE_SOFTWARE_LOOPBACK], tcpStat: [inSegs: "), std::string::npos) << line;
    std::wstring description;
    std::wstring friendlyName;
    int type = 0;
    m_client->GetAdapterInfo(description, friendlyName, type);
    EXPECT_EQ(type, 24);
    EXPECT_FALSE(friendlyName.empty());
}

TEST_F(OutgoingConnectionInfoTest, AdapterTextsFromTheLibraryAreWrittenAsTheyAre)
{
    struct SCase
    {
        const char* name;
        std::vector<SKyrIpAdapter> adapters;
        DWORD result;
        bool found;
        const char* tail; // the line from ", adapter: " on
    };
    const SCase cases[] = {
        {"no friendly name, '%' in the description",
         {Adapter(L"10.0.0.9 card", L"eth9", 6, "10.0.0.9"), Adapter(L"Fast %s %n NIC", L"", 6, "127.0.0.1")},
         0,
         true,
         ", adapter: [Fast %s %n NIC] [TYPE_ETHERNET_CSMACD], tcpStat: [inSegs: 1, outSegs: 2, retranSegs: 3, "
         "inErrs: 4]"},
        {"an interface type without a name", {Adapter(L"", L"wlan0", 53, "127.0.0.1")}, 0, true,
         ", adapter: [wlan0] [type 53], tcpStat: [inSegs: 1, outSegs: 2, retranSegs: 3, inErrs: 4]"},
        {"no adapter has the address", {Adapter(L"card", L"eth0", 6, "10.1.2.3")}, 0, false, ", adapter: not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        g_adapters = c.adapters;
        g_adaptersResult = c.result;
        UseFake();
        Connect();
        KyrIpHlpModule module;
        EXPECT_EQ(KyrLogOutgoingConnectionInfo(m_client, module), c.found);
        std::string line = Line();
        // A shorter line would make the subtraction below wrap around, so the test stops here
        // first.
        ASSERT_GE(line.size(), strlen(c.tail));
        EXPECT_EQ(line.substr(line.size() - strlen(c.tail)), c.tail);
    }
    std::wstring description;
    std::wstring friendlyName;
    int type = 0;
    g_adapters = {Adapter(L"Fast %s %n NIC", L"", 6, "127.0.0.1")};
    KyrIpHlpModule module;
    ASSERT_TRUE(KyrLogOutgoingConnectionInfo(m_client, module));
    m_client->GetAdapterInfo(description, friendlyName, type);
    EXPECT_EQ(description, L"Fast %s %n NIC");
    EXPECT_EQ(type, 6);
}

TEST_F(OutgoingConnectionInfoTest, FailuresEndTheReportWithOneLineAndLeaveTheConnectionAlone)
{
    Connect();
    g_adapters.clear();
    // This is the 111 in the expected line. The fake repeats it on every call, so asking again
    // would not help.
    g_adaptersResult = ERROR_BUFFER_OVERFLOW;
    UseFake();
    KyrIpHlpModule overflowing;
    EXPECT_FALSE(KyrLogOutgoingConnectionInfo(m_client, overflowing));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to get adapters. error: 111"));

    UseFake(true);
    // Drops the overflow line, so that the count of one below covers the missing library alone.
    KyrTestEnv().Capture().Clear();
    KyrIpHlpModule missing;
    EXPECT_FALSE(KyrLogOutgoingConnectionInfo(m_client, missing));
    auto lines = KyrTestEnv().Capture().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Failed to load Iphlpapi.dll, error: 126");
    EXPECT_EQ(lines[0].level, KYR_LOG_WARNING);
    EXPECT_TRUE(m_client->IsValid());
}

} // namespace
