// The UPnP control point: descriptions read into device trees within their bounds, SOAP answers
// read into results, and searches against the test gateway.

#include <gtest/gtest.h>

#include "Platform/Upnp/CKyrUpnpDescriptionParser.h"
#include "Platform/Upnp/CKyrUpnpDeviceFinder.h"
#include "Platform/Upnp/KyrUpnp.h"
#include "Platform/Upnp/KyrUpnpHttp.h"
#include "tests/Support/CKyrTestUpnpGateway.h"
#include "tests/Support/KyrTestPeakMemory.h"

namespace {

// Serves both as a search type for the finder and as the type of a service. The finder test
// searches the same name with version 2 and finds nothing, so the version at the end is part of
// the match.
const char* const kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Checks with EXPECT because the ASSERT macros of GoogleTest need a function that returns void. A
// refused description therefore still returns, possibly with a null root, and callers have to test
// it before use. The default address has a directory, /d/, so that a path relative to the
// directory and one relative to the host give different results.
std::shared_ptr<CKyrUpnpDevice> ParseOk(const std::string& xml, const std::string& url = "http://10.0.0.1:5000/d/root.xml")
{
    std::shared_ptr<CKyrUpnpDevice> root;
    EXPECT_EQ(KYR_UPNP_OK, CKyrUpnpDescriptionParser::Parse(xml.data(), xml.size(), url, root));
    return root;
}

TEST(KyrUpnpDescriptionTest, PropertiesServicesAndChildren)
{
    // Four services are declared and two survive. The friendly names carry an entity and a
    // two-byte UTF-8 letter, so both kinds of decoding are covered by the name checks below.
    const std::string xml =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "<friendlyName>Home &amp; Router</friendlyName><manufacturer>Maker</manufacturer>"
        "<modelDescription>Gateway</modelDescription><modelName>R1</modelName><modelNumber>7</modelNumber>"
        "<serialNumber>S9</serialNumber><UDN>uuid:1</UDN><UPC>123</UPC>"
        "<serviceList><service><serviceType>urn:x:service:A:1</serviceType><controlURL>ctl/a</controlURL></service>"
        "<service><serviceType>urn:x:service:B:1</serviceType><controlURL>/b</controlURL></service>"
        "<service><serviceType>urn:x:service:Far:1</serviceType><controlURL>http://10.9.9.9/c</controlURL></service>"
        "<service><serviceType>urn:x:service:NoControl:1</serviceType></service></serviceList>"
        "<deviceList><device><deviceType>urn:x:device:WANDevice:1</deviceType><friendlyName>W\xc3\xa4n</friendlyName>"
        "<serviceList><service><serviceType>urn:x:service:C:1</serviceType>"
        "<controlURL>http://10.0.0.1:5001/c</controlURL></service></serviceList></device></deviceList>"
        "</device></root>";
    std::shared_ptr<CKyrUpnpDevice> root = ParseOk(xml);
    ASSERT_NE(nullptr, root);
    EXPECT_TRUE(root->IsRootDevice());
    EXPECT_TRUE(root->HasChildren());
    EXPECT_EQ(L"Gateway", root->Description());
    EXPECT_EQ(L"Home & Router", root->FriendlyName());
    EXPECT_EQ(L"Maker", root->ManufacturerName());
    EXPECT_EQ(L"R1", root->ModelName());
    EXPECT_EQ(L"7", root->ModelNumber());
    EXPECT_EQ(L"S9", root->SerialNumber());
    EXPECT_EQ(L"urn:schemas-upnp-org:device:InternetGatewayDevice:1", root->Type());
    EXPECT_EQ(L"uuid:1", root->UniqueDeviceName());
    EXPECT_EQ(L"123", root->Upc());
    // Relative addresses resolve against the description's; another host and no address drop the service.
    ASSERT_EQ(2u, root->Services().size());
    EXPECT_EQ("urn:x:service:A:1", root->Services()[0]->ServiceTypeIdentifier());
    // The path ctl/a has no leading slash, so it replaces root.xml, the last part of the
    // description's path, and keeps the directory: /d/ctl/a.
    EXPECT_EQ("http://10.0.0.1:5000/d/ctl/a", root->Services()[0]->ControlUrl());
    // A leading slash replaces the whole path, so the directory /d/ is gone, while host and port
    // stay those of the description.
    EXPECT_EQ("http://10.0.0.1:5000/b", root->Services()[1]->ControlUrl());
    ASSERT_EQ(1u, root->Children().size());
    // The reference is valid as long as root holds the tree.
    const CKyrUpnpDevice& child = *root->Children()[0];
    EXPECT_FALSE(child.IsRootDevice());
    EXPECT_FALSE(child.HasChildren());
    // The UTF-8 bytes C3 A4 become the single wide character U+00E4.
    EXPECT_EQ(L"W\u00e4n", child.FriendlyName());
    // The child has no serialNumber element. A missing property reads as an empty string and does
    // not make the description fail.
    EXPECT_EQ(L"", child.SerialNumber());
    ASSERT_EQ(1u, child.Services().size());
    // The port is 5001 where the description came from 5000, and the service is kept: the same
    // host is enough, the port may differ.
    EXPECT_EQ("http://10.0.0.1:5001/c", child.Services()[0]->ControlUrl());
}

TEST(KyrUpnpDescriptionTest, UrlBaseIsTheBaseOfRelativeAddresses)
{
    // The base differs from the description's address in both port and directory. If it were
    // ignored, the service would end up under port 5000 and /d/. The device also has no type and
    // no name, which does not make the parse fail.
    std::shared_ptr<CKyrUpnpDevice> root = ParseOk(
        "<root><URLBase>http://10.0.0.1:6000/base/</URLBase><device><serviceList><service>"
        "<serviceType>urn:x:service:A:1</serviceType><controlURL>ctl</controlURL></service></serviceList></device></root>");
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(1u, root->Services().size());
    EXPECT_EQ("http://10.0.0.1:6000/base/ctl", root->Services()[0]->ControlUrl());
}

TEST(KyrUpnpDescriptionTest, RefusedDescriptions)
{
    // Builds a chain of depth devices. The outermost sits directly in root, and each further one
    // is wrapped in the deviceList of its parent. The closing loop runs backwards so that i == 0,
    // the bare closing tag, comes last. A depth of 2 gives root, device, deviceList, device and
    // the same four closed in reverse.
    auto nested = [](int depth) {
        std::string xml = "<root>";
        for (int i = 0; i < depth; ++i)
            xml += i == 0 ? "<device>" : "<deviceList><device>";
        for (int i = depth - 1; i >= 0; --i)
            xml += i == 0 ? "</device>" : "</device></deviceList>";
        return xml + "</root>";
    };
    std::string manyTags;
    // The loop includes the bound itself, so the text has one opening bracket more than is
    // allowed.
    for (size_t i = 0; i <= KYR_UPNP_MAX_XML_TAGS; ++i)
        manyTags += "<";
    struct SCase
    {
        const char* m_name;
        std::string m_xml;
        int32_t m_result;
    };
    // The oversized case is a valid 22-byte document padded with spaces, so its size is the one
    // reason to refuse it. The text of bare brackets is not XML either, yet it must give the
    // too-large result, so the tag bound has to take precedence over the syntax error. In the last
    // case the description's own address is good and the URLBase alone causes the refusal.
    const SCase cases[] = {
        {"empty", "", KYR_UPNP_E_BAD_ANSWER},
        {"not XML", "HTTP error page", KYR_UPNP_E_BAD_ANSWER},
        {"cut short", "<root><device><friendlyName>x</friend", KYR_UPNP_E_BAD_ANSWER},
        {"another root element", "<html><device/></html>", KYR_UPNP_E_BAD_ANSWER},
        {"no device", "<root><specVersion/></root>", KYR_UPNP_E_BAD_ANSWER},
        {"too large", "<root><device/></root>" + std::string(KYR_UPNP_MAX_XML_SIZE, ' '), KYR_UPNP_E_TOO_LARGE},
        {"too many tags", manyTags, KYR_UPNP_E_TOO_LARGE},
        {"devices too deep", nested(KYR_UPNP_MAX_DEVICE_DEPTH + 1), KYR_UPNP_E_TOO_DEEP},
        {"base not http", "<root><URLBase>ftp://10.0.0.1/</URLBase><device/></root>", KYR_UPNP_E_BAD_URL},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        std::shared_ptr<CKyrUpnpDevice> root;
        EXPECT_EQ(c.m_result, CKyrUpnpDescriptionParser::Parse(c.m_xml.data(), c.m_xml.size(), "http://10.0.0.1/r", root));
        // A refusal must not hand out a partly built tree, even where the error lies deep inside,
        // as with the devices nested too far.
        EXPECT_EQ(nullptr, root);
    }
    // The deepest tree allowed is read whole.
    std::shared_ptr<CKyrUpnpDevice> device = ParseOk(nested(KYR_UPNP_MAX_DEVICE_DEPTH));
    int depth = 0;
    // Each device in the chain has one child, so the steps counted equal the depth, and a null
    // root counts 0. The conditional yields its own copy of the child pointer before device is
    // assigned, so the child survives when its parent is released.
    for (; device != nullptr; device = device->HasChildren() ? device->Children()[0] : nullptr)
        ++depth;
    EXPECT_EQ(KYR_UPNP_MAX_DEVICE_DEPTH, depth);
}

TEST(KyrUpnpServiceTest, Answers)
{
    auto envelope = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner
               + "</s:Body></s:Envelope>";
    };
    // Captures envelope by reference. The code is a string so that cases can put text without a
    // number where the error code belongs.
    auto fault = [&](const std::string& code) {
        return envelope("<s:Fault><faultcode>s:Client</faultcode><detail><UPnPError><errorCode>" + code
                        + "</errorCode><errorDescription>Conflict</errorDescription></UPnPError></detail></s:Fault>");
    };
    struct SCase
    {
        const char* m_name;
        std::string m_body;
        int32_t m_result;
        // The values are expected by position, without their element names, so callers depend on
        // the order in which the device writes them.
        std::vector<std::string> m_out;
        std::string m_returnText;
    };
    // A fault with an unusable code still delivers its description as the return text, though the
    // result is a bad answer. The cut at 90 characters falls inside the opening Body tag: the XML
    // declaration takes 21 and the Envelope tag 64, which leaves 5 characters of the Body tag.
    const SCase cases[] = {
        {"values in order", envelope("<u:GetResponse xmlns:u=\"urn:x\"><A>0</A><B>1</B><C/></u:GetResponse>"),
         KYR_UPNP_OK, {"0", "1", ""}, ""},
        {"no values", envelope("<u:GetResponse xmlns:u=\"urn:x\"/>"), KYR_UPNP_OK, {}, ""},
        {"fault", fault("718"), KyrUpnpFaultResult(718), {}, "Conflict"},
        {"fault without a number", fault("x"), KYR_UPNP_E_BAD_ANSWER, {}, "Conflict"},
        {"fault code out of range", fault("70000"), KYR_UPNP_E_BAD_ANSWER, {}, "Conflict"},
        {"another action's answer", envelope("<u:OtherResponse/>"), KYR_UPNP_E_BAD_ANSWER, {}, ""},
        {"no body", "<s:Envelope/>", KYR_UPNP_E_BAD_ANSWER, {}, ""},
        {"cut short", envelope("<u:GetResponse><A>0</A>").substr(0, 90), KYR_UPNP_E_BAD_ANSWER, {}, ""},
        {"not XML", "<html>Internal error", KYR_UPNP_E_BAD_ANSWER, {}, ""},
        {"too large", envelope("<u:GetResponse/>") + std::string(KYR_UPNP_MAX_XML_SIZE, ' '), KYR_UPNP_E_TOO_LARGE, {}, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        // Both outputs start with old content, so the comparisons below also prove that
        // ParseAnswer clears or replaces them, on failures as well as on success.
        std::vector<std::string> out = {"stale"};
        std::string returnText = "stale";
        // For the action Get the body must hold an element GetResponse. The OtherResponse case is
        // well formed and is refused just for its name.
        EXPECT_EQ(c.m_result, CKyrUpnpService::ParseAnswer("Get", c.m_body.data(), c.m_body.size(), out, returnText));
        EXPECT_EQ(c.m_out, out);
        EXPECT_EQ(c.m_returnText, returnText);
    }
}

TEST(KyrUpnpServiceTest, ArgumentsWithMarkupAreRefusedBeforeSending)
{
    // Sending to this address would fail with KYR_UPNP_E_NO_ANSWER, as the last test of the finder
    // expects. Getting KYR_UPNP_E_INVALID_ARG instead shows that the check comes before the
    // connection.
    CKyrUpnpService service(kWanIp, "http://127.0.0.1:1/ctl");
    std::vector<std::string> out;
    std::string returnText;
    EXPECT_EQ(KYR_UPNP_E_INVALID_ARG, service.InvokeAction("Add", {{"NewDescription", "a<b>"}}, out, returnText));
    EXPECT_EQ(KYR_UPNP_E_INVALID_ARG, service.InvokeAction("", {}, out, returnText));
    // The service type is checked too, not just the action and its arguments: here a quote inside
    // the type is refused.
    CKyrUpnpService quoted("urn:x\"y", "http://127.0.0.1:1/ctl");
    EXPECT_EQ(KYR_UPNP_E_INVALID_ARG, quoted.InvokeAction("Get", {}, out, returnText));
}

// A device's HTTP answer, whole or in any split, read within the bounds: the head of 16 KiB, the
// caller's body bound (here 8 bytes), whether the body comes with a length, in chunks or up to the close.
TEST(KyrUpnpHttpTest, AnswersAreReadInAnySplitWithinTheirBounds)
{
    struct SCase
    {
        const char* m_name;
        std::string m_bytes;
        bool m_closes; // the device closes the connection after the bytes
        int32_t m_result;
        int m_status;
        std::string m_body;
    };
    const std::string head = "HTTP/1.1 200 OK\r\n";
    // A status of 500 still gives KYR_UPNP_OK, because the reader reports the status and leaves
    // its meaning to the caller. The chunked case reads 3 bytes, hel, then 2, lo, skipping the
    // extension after the semicolon and the trailer after the zero chunk, and matches header names
    // and values in any case. With chunks of 5 and 4 the sum of 9 passes the bound of 8 at the
    // second size line, before its data arrives. The length of twenty digits does not fit 64 bits
    // and counts as malformed, not as too large.
    const SCase cases[] = {
        {"with a length", head + "Content-Length: 5\r\n\r\nhello", false, KYR_UPNP_OK, 200, "hello"},
        {"a fault in chunks",
         "HTTP/1.1 500 Internal Server Error\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nX: 1\r\n\r\n",
         false, KYR_UPNP_OK, 500, "hello"},
        {"up to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nhello", true, KYR_UPNP_OK, 200, "hello"},
        {"an empty body", head + "Content-Length: 0\r\n\r\n", false, KYR_UPNP_OK, 200, ""},
        {"a length above the bound", head + "Content-Length: 9\r\n\r\n", false, KYR_UPNP_E_TOO_LARGE, 0, ""},
        {"a length of many digits", head + "Content-Length: 99999999999999999999\r\n\r\n", false,
         KYR_UPNP_E_BAD_ANSWER, 0, ""},
        {"chunks above the bound", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n4\r\n", false,
         KYR_UPNP_E_TOO_LARGE, 0, ""},
        {"a body to the close above the bound", head + "\r\n123456789", false, KYR_UPNP_E_TOO_LARGE, 0, ""},
        {"a head above its bound", head + "X: " + std::string(KYR_UPNP_MAX_HTTP_HEAD, 'x') + "\r\n\r\n", false,
         KYR_UPNP_E_TOO_LARGE, 0, ""},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", false, KYR_UPNP_E_BAD_ANSWER, 0, ""},
        {"a chunk size that is no number", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         KYR_UPNP_E_BAD_ANSWER, 0, ""},
        {"a body cut short", head + "Content-Length: 7\r\n\r\nhello", true, KYR_UPNP_E_BAD_ANSWER, 0, ""},
        {"nothing at all", "", true, KYR_UPNP_E_NO_ANSWER, 0, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        // Every split in two, and one byte at a time.
        for (size_t split = 0; split <= c.m_bytes.size() + 1; ++split) {
            CKyrUpnpHttpAnswerReader reader(8);
            int32_t result = KYR_UPNP_OK;
            if (split <= c.m_bytes.size()) {
                // At split 0 this feeds no bytes, which must neither fail nor complete the answer.
                result = reader.Feed(c.m_bytes.data(), split);
                // The rest is fed just while the reader is neither failed nor complete. Answers
                // with a length or chunks finish by themselves, without waiting for the close.
                if (result == KYR_UPNP_OK && !reader.IsComplete())
                    result = reader.Feed(c.m_bytes.data() + split, c.m_bytes.size() - split);
            } else {
                for (size_t i = 0; i < c.m_bytes.size() && result == KYR_UPNP_OK && !reader.IsComplete(); ++i)
                    result = reader.Feed(c.m_bytes.data() + i, 1);
            }
            // Finish stands for the close of the connection. It completes a body that has no
            // length, but turns 5 bytes of a promised 7 into a bad answer, and no bytes into no
            // answer.
            if (result == KYR_UPNP_OK && !reader.IsComplete() && c.m_closes)
                result = reader.Finish();
            ASSERT_EQ(c.m_result, result) << "split at " << split;
            if (result == KYR_UPNP_OK) {
                // If an answer stayed incomplete on an open connection, the result would still be
                // KYR_UPNP_OK, so this check is what catches it.
                EXPECT_TRUE(reader.IsComplete());
                EXPECT_EQ(c.m_status, reader.Status());
                EXPECT_EQ(c.m_body, reader.Body());
            }
        }
    }
}

class KyrUpnpFinderTest : public testing::Test
{
protected:
    // The description addresses are set through a free function and would outlast the fixture.
    // Without the reset a later test could search a gateway that no longer exists.
    void TearDown() override { KyrUpnpResetDescriptionUrls(); }

    static CKyrTestUpnpGateway::SDevice Device(const std::string& name, const std::string& type,
                                               std::vector<std::string> services,
                                               std::vector<CKyrTestUpnpGateway::SDevice> children = {})
    {
        CKyrTestUpnpGateway::SDevice device;
        device.m_friendlyName = name;
        device.m_type = type;
        device.m_services = std::move(services);
        device.m_children = std::move(children);
        return device;
    }

    // Keeps the order of the devices, so comparing the names also checks the order in which the
    // finder lists them.
    static std::vector<std::wstring> Names(const std::vector<std::shared_ptr<CKyrUpnpDevice>>& devices)
    {
        std::vector<std::wstring> names;
        for (const auto& device : devices)
            names.push_back(device->FriendlyName());
        return names;
    }

    CKyrTestUpnpGateway m_gateway;
};

TEST_F(KyrUpnpFinderTest, FindsDevicesByTheirTypeOrByAServiceTheyHold)
{
    const std::string igd = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // The root has the searched device type but no service, a holds the service under another
    // type, a1 below it has both, and b has the type with an unrelated service. Each search must
    // therefore pick a different set from the same tree.
    std::string first = m_gateway.AddRoot(
        Device("root", igd, {}, {Device("a", "urn:x:device:A:1", {kWanIp}, {Device("a1", igd, {kWanIp})}),
                                 Device("b", igd, {"urn:x:service:Other:1"})}));
    std::string second = m_gateway.AddRoot(Device("second", igd, {kWanIp}));
    std::string onlyIgd = m_gateway.AddRoot(Device("shy", igd, {kWanIp}));
    // An entry written as type=address is used just for searches of that type. The device shy
    // holds the WAN service too, but it must not appear in the search for that service.
    KyrUpnpSetDescriptionUrls({first, second, igd + "=" + onlyIgd});

    CKyrUpnpDeviceFinder finder;
    std::vector<std::shared_ptr<CKyrUpnpDevice>> devices;
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(kWanIp, devices));
    // A match belongs to the device that holds the service itself, so root is not listed for what
    // its children hold. A match does not end the descent either: a1 follows its parent a.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"a1", L"second"}), Names(devices));
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(igd, devices));
    EXPECT_EQ((std::vector<std::wstring>{L"root", L"a1", L"b", L"second", L"shy"}), Names(devices));
    // The vector still holds five devices from the search before, so the empty result also shows
    // that FindByType replaces its content.
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType("urn:schemas-upnp-org:service:WANIPConnection:2", devices));
    EXPECT_TRUE(devices.empty());
    // One read per description and finder.
    EXPECT_EQ(3, m_gateway.DescriptionRequests());
    EXPECT_TRUE(finder.Skipped().empty());
}

TEST_F(KyrUpnpFinderTest, UnusableGatewaysAreReportedOnceAndSkipped)
{
    std::string good = m_gateway.AddRoot(Device("good", "urn:x:device:D:1", {kWanIp}));
    std::string missing = "http://127.0.0.1:" + std::to_string(m_gateway.Port()) + "/absent.xml";
    std::string broken = m_gateway.AddRawRoot("<root><device>");
    // The three unusable entries come before the good one, so finding it shows that a failure does
    // not end the search. Skipped keeps the order of this list.
    KyrUpnpSetDescriptionUrls({missing, "ftp://127.0.0.1/x", broken, good});
    CKyrUpnpDeviceFinder finder;
    std::vector<std::shared_ptr<CKyrUpnpDevice>> devices;
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(kWanIp, devices));
    EXPECT_EQ((std::vector<std::wstring>{L"good"}), Names(devices));
    ASSERT_EQ(3u, finder.Skipped().size());
    EXPECT_EQ(missing, finder.Skipped()[0].m_url);
    EXPECT_EQ(KYR_UPNP_E_NO_ANSWER, finder.Skipped()[0].m_result);
    EXPECT_EQ(KYR_UPNP_E_BAD_URL, finder.Skipped()[1].m_result);
    EXPECT_EQ(KYR_UPNP_E_BAD_ANSWER, finder.Skipped()[2].m_result);
    // Skipped describes the latest search alone, and the same finder does not report the failed
    // descriptions again.
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(kWanIp, devices));
    EXPECT_TRUE(finder.Skipped().empty());
}

// A device on the home network that describes itself in 10 MB, announced or not: the reading stops
// past the bound of a description, whatever the device sends, and the finder takes no more memory
// than that bound.
TEST_F(KyrUpnpFinderTest, ADescriptionOfTenMegabytesIsRefusedWithoutBeingReadWhole)
{
    const std::string body = "<root><device>" + std::string(10 << 20, ' ') + "</device></root>";
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The body is 10 MiB of spaces and 30 bytes of tags, so the loop makes ten chunks with the
    // size 100000 in hexadecimal and a last one with 1e. substr stops at the end of the body,
    // which gives the short last piece.
    for (size_t at = 0; at < body.size(); at += 1 << 20) {
        const std::string piece = body.substr(at, 1 << 20);
        char size[16];
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct SCase
    {
        const char* m_name;
        std::string m_answer;
    };
    const SCase cases[] = {
        {"with its length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"in chunks", chunked},
        {"up to the close", "HTTP/1.0 200 OK\r\n\r\n" + body},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        // Replaces the whole list, so each pass searches one address and expects one skipped
        // entry. It also runs before the measurement starts, which keeps the copying of the large
        // answer out of it.
        KyrUpnpSetDescriptionUrls({m_gateway.AddRawAnswer(c.m_answer)});
        CKyrTestPeakMemory memory;
        const bool measured = memory.Start();
        CKyrUpnpDeviceFinder finder;
        std::vector<std::shared_ptr<CKyrUpnpDevice>> devices;
        ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(kWanIp, devices));
        EXPECT_TRUE(devices.empty());
        ASSERT_EQ(1u, finder.Skipped().size());
        EXPECT_EQ(KYR_UPNP_E_TOO_LARGE, finder.Skipped()[0].m_result);
        // Start can report that measuring is not possible. The refusal is checked in any case and
        // the memory bound is then left out.
        if (measured) {
            // The limit of 2 MiB lies far below the 10 MiB sent, so buffering the whole body would
            // exceed it.
            EXPECT_LT(memory.Growth(), int64_t(2) << 20);
        }
    }
}

TEST_F(KyrUpnpFinderTest, ActionsReachTheServiceAndCarryItsAnswers)
{
    KyrUpnpSetDescriptionUrls({m_gateway.AddRoot(Device("gw", "urn:x:device:D:1", {kWanIp}))});
    m_gateway.SetAnswer("AddPortMapping", CKyrTestUpnpGateway::SAnswer{CKyrTestUpnpGateway::kFault, 606});
    CKyrUpnpDeviceFinder finder;
    std::vector<std::shared_ptr<CKyrUpnpDevice>> devices;
    ASSERT_EQ(KYR_UPNP_OK, finder.FindByType(kWanIp, devices));
    ASSERT_EQ(1u, devices.size());
    // The reference depends on the devices vector, which keeps the device and its services alive
    // until the end of the test.
    CKyrUpnpService& service = *devices[0]->Services()[0];
    std::vector<std::string> out;
    std::string returnText;
    EXPECT_EQ(KYR_UPNP_OK, service.InvokeAction("GetExternalIPAddress", {}, out, returnText));
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7"}), out);
    // The fault code 606 set on the gateway comes back through KyrUpnpFaultResult, so a refusal by
    // the device stays distinct from a failed connection. The second argument is empty, which is
    // allowed.
    EXPECT_EQ(KyrUpnpFaultResult(606), service.InvokeAction("AddPortMapping", {{"NewA", "1"}, {"NewB", ""}}, out, returnText));
    EXPECT_EQ("Refused 606", returnText);
    std::vector<CKyrTestUpnpGateway::SCall> calls = m_gateway.Calls();
    ASSERT_EQ(2u, calls.size());
    // Index 1 is the AddPortMapping call, since the gateway lists the calls in the order they
    // came. The arguments must arrive in the order given, the empty one included.
    EXPECT_EQ(kWanIp, calls[1].m_serviceType);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"NewA", "1"}, {"NewB", ""}}), calls[1].m_args);
    // A service whose device is gone.
    CKyrUpnpService gone(kWanIp, "http://127.0.0.1:1/ctl");
    EXPECT_EQ(KYR_UPNP_E_NO_ANSWER, gone.InvokeAction("GetExternalIPAddress", {}, out, returnText));
}

} // namespace
