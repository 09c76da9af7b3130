/*
 * Runs a small HTTP server on a loopback port that plays a UPnP gateway for tests. The constructor
 * opens the socket and starts one thread in Serve, which polls all connections, gathers bytes
 * until a request is whole and passes it to Answer. A GET is looked up among the stored
 * descriptions and raw answers; any other method goes to AnswerAction, which parses the SOAP body,
 * records the call and shapes the reply as the test configured it. Test threads and the server
 * thread share the maps and the call list under m_mutex, and the destructor stops the thread
 * through a pipe.
 */
#include "tests/Support/CKyrTestUpnpGateway.h"

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include "Platform/Upnp/CKyrUpnpDescriptionParser.h"

namespace {

// An empty value yields no element at all, so a description leaves out fields the test did not
// set. The value goes in without XML escaping, so it must already be valid XML text.
std::string Element(const char* name, const std::string& value)
{
    return value.empty() ? std::string() : "<" + std::string(name) + ">" + value + "</" + name + ">";
}

// Any status other than 200 and 404 gets the reason of a 500. Content-Length counts the bytes of
// the body, and "Connection: close" matches Serve, which closes the socket after one answer.
std::string HttpResponse(int status, const std::string& body)
{
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Internal Server Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string Envelope(const std::string& inner)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           + inner + "</s:Body></s:Envelope>\r\n";
}

// The value of a header (case-insensitive name), or empty.
std::string Header(const std::string& head, const char* name)
{
    // The search starts at the first line break, so the request line is never taken for a header.
    // The head must keep the "\r\n" after its last header, since that marks the end of the value.
    size_t pos = 0;
    size_t length = strlen(name);
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        // The name must match before the colon is looked at: a match proves that pos + length lies
        // within the string, where compare would otherwise throw.
        if (strncasecmp(head.c_str() + pos, name, length) == 0 && head.compare(pos + length, 1, ":") == 0) {
            size_t start = head.find_first_not_of(' ', pos + length + 1);
            size_t end = head.find("\r\n", pos);
            // With nothing but spaces after the colon, start lands on the "\r" and equals end, so
            // the value is empty.
            return start == std::string::npos || start >= end ? std::string() : head.substr(start, end - start);
        }
    }
    return std::string();
}

} // namespace

CKyrTestUpnpGateway::CKyrTestUpnpGateway()
{
    // The port is left at 0 in the address, so the system picks a free one and getsockname reads
    // it back; several gateways can thus run side by side. If any step fails, no thread starts and
    // Port() stays 0.
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || pipe2(m_wakePipe, O_CLOEXEC) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CKyrTestUpnpGateway::~CKyrTestUpnpGateway()
{
    // The thread must have ended before the descriptors are closed, because it polls them. The
    // byte in the pipe wakes a poll that has no timeout; without it join would wait forever.
    if (m_thread.joinable()) {
        char byte = 0;
        (void)!write(m_wakePipe[1], &byte, 1);
        m_thread.join();
    }
    for (int fd : {m_listen, m_wakePipe[0], m_wakePipe[1]})
        if (fd >= 0)
            close(fd);
}

std::string CKyrTestUpnpGateway::BuildDescription(const SDevice& root, int& nextControl)
{
    // A std::function is used because the lambda calls itself for child devices. A device numbers
    // its own services before those of its children: starting at 0, a root with one service and a
    // child with two get /ctl/0, then /ctl/1 and /ctl/2, and nextControl ends at 3.
    std::function<std::string(const SDevice&)> device = [&](const SDevice& d) {
        std::string xml = "<device>" + Element("deviceType", d.m_type) + Element("friendlyName", d.m_friendlyName)
                          + Element("manufacturer", d.m_manufacturer) + Element("modelDescription", d.m_modelDescription)
                          + Element("modelName", d.m_modelName) + Element("modelNumber", d.m_modelNumber)
                          + Element("serialNumber", d.m_serialNumber) + Element("UDN", d.m_udn) + Element("UPC", d.m_upc);
        if (!d.m_services.empty()) {
            xml += "<serviceList>";
            for (const std::string& type : d.m_services) {
                std::string n = std::to_string(nextControl++);
                xml += "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:S" + n
                       + "</serviceId><controlURL>/ctl/" + n + "</controlURL><eventSubURL>/evt/" + n
                       + "</eventSubURL><SCPDURL>/scpd/" + n + ".xml</SCPDURL></service>";
            }
            xml += "</serviceList>";
        }
        if (!d.m_children.empty()) {
            xml += "<deviceList>";
            for (const SDevice& child : d.m_children)
                xml += device(child);
            xml += "</deviceList>";
        }
        return xml + "</device>";
    };
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion>"
           + device(root) + "</root>\r\n";
}

std::string CKyrTestUpnpGateway::AddRoot(const SDevice& root)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counter carries on from one root to the next, so no two services built by AddRoot share
    // a control path.
    std::string text = BuildDescription(root, m_nextControl);
    std::string path = "/desc" + std::to_string(m_descriptions.size()) + ".xml";
    m_descriptions[path] = text;
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string CKyrTestUpnpGateway::AddRawRoot(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Shares the map and numbering with AddRoot. Entries are never removed, so the map's size is
    // always an unused number.
    std::string path = "/desc" + std::to_string(m_descriptions.size()) + ".xml";
    m_descriptions[path] = text;
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string CKyrTestUpnpGateway::AddRawAnswer(const std::string& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string path = "/raw" + std::to_string(m_rawAnswers.size()) + ".xml";
    // Held by shared pointer so that Serve can send the bytes after the lock is released.
    m_rawAnswers[path] = std::make_shared<const std::string>(response);
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void CKyrTestUpnpGateway::SetAnswer(const std::string& action, SAnswer answer)
{
    // Keyed by action name alone; a later setting for the same action replaces the earlier one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[action] = answer;
}

void CKyrTestUpnpGateway::SetOnCall(std::function<void(const SCall&)> onCall)
{
    // The callback later runs with m_mutex held, so it must not call Calls, CallsOf, SetAnswer or
    // any other method here that takes the lock: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onCall = std::move(onCall);
}

void CKyrTestUpnpGateway::SetExternalIp(const std::string& ip)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_externalIp = ip;
}

std::vector<CKyrTestUpnpGateway::SCall> CKyrTestUpnpGateway::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<CKyrTestUpnpGateway::SCall> CKyrTestUpnpGateway::CallsOf(const std::string& action) const
{
    std::vector<SCall> calls;
    // Takes no lock of its own, since Calls() locks and returns a copy to walk through.
    for (const SCall& call : Calls())
        if (call.m_action == action)
            calls.push_back(call);
    return calls;
}

void CKyrTestUpnpGateway::Serve()
{
    struct SClient
    {
        int m_fd;
        std::string m_in;
        bool m_silent = false;
    };
    std::vector<SClient> clients;
    for (;;) {
        // Rebuilt each round: the pipe is entry 0, the listening socket entry 1, and client i is
        // entry i + 2.
        std::vector<pollfd> fds = {{m_wakePipe[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        // A silent client is polled for no events, so further bytes from it do not wake the loop,
        // yet its connection stays open.
        for (const SClient& client : clients)
            fds.push_back({client.m_fd, static_cast<short>(client.m_silent ? 0 : POLLIN), 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0)
            break;
        // Counted before accepting, because a client added in this round has no entry in fds yet.
        // It is first polled in the next round.
        size_t polled = clients.size();
        if (fds[1].revents & POLLIN) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                clients.push_back({fd, std::string()});
        }
        for (size_t i = 0; i < polled; ++i) {
            SClient& client = clients[i];
            if (client.m_silent || fds[i + 2].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = recv(client.m_fd, buffer, sizeof(buffer), 0);
            // Zero means the peer closed and a negative result means an error; either way the
            // client is dropped.
            bool done = got <= 0;
            if (got > 0) {
                client.m_in.append(buffer, got);
                size_t headEnd = client.m_in.find("\r\n\r\n");
                // A request without Content-Length, such as a plain GET, counts as length 0 and is
                // whole at the blank line. With the head ending at 100 and a length of 20, 124
                // bytes are needed, 4 of them for the blank line.
                size_t length = headEnd == std::string::npos
                                    ? 0
                                    : strtoul(Header(client.m_in.substr(0, headEnd + 2), "Content-Length").c_str(), nullptr, 10);
                if (headEnd != std::string::npos && client.m_in.size() >= headEnd + 4 + length) {
                    std::string response;
                    std::shared_ptr<const std::string> raw;
                    if (Answer(client.m_in, response, raw)) {
                        // A raw answer is sent from where it is kept: a large one is not copied.
                        const std::string& bytes = raw ? *raw : response;
                        (void)!send(client.m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                        done = true;
                    } else {
                        client.m_silent = true;
                    }
                }
            }
            if (done) {
                close(client.m_fd);
                client.m_fd = -1;
            }
        }
        // Closed clients are removed only after the loop, since removing one inside it would shift
        // the match between clients and fds.
        std::erase_if(clients, [](const SClient& client) { return client.m_fd < 0; });
    }
    // Connections left unanswered are closed only here, when the gateway shuts down.
    for (const SClient& client : clients)
        close(client.m_fd);
}

bool CKyrTestUpnpGateway::Answer(const std::string& request, std::string& response,
                                 std::shared_ptr<const std::string>& raw)
{
    // Serve calls this only once the blank line has arrived, so headEnd is always found.
    size_t headEnd = request.find("\r\n\r\n");
    std::string head = request.substr(0, headEnd + 2);
    std::string body = request.substr(headEnd + 4);
    size_t methodEnd = head.find(' ');
    size_t pathEnd = head.find(' ', methodEnd + 1);
    std::string method = head.substr(0, methodEnd);
    // For "GET /desc0.xml HTTP/1.1" the spaces are at 3 and 14, which gives a path of 10
    // characters.
    std::string path = head.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    if (method == "GET") {
        // Counted before the silent check and the lookup, so unanswered requests and those ending
        // in 404 count too.
        ++m_descriptionRequests;
        if (m_descriptionsSilent)
            return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_rawAnswers.find(path);
        if (found != m_rawAnswers.end()) {
            raw = found->second;
            return true;
        }
        auto it = m_descriptions.find(path);
        response = it == m_descriptions.end() ? HttpResponse(404, "") : HttpResponse(200, it->second);
        return true;
    }
    // m_mutex must not be held here, because AnswerAction locks it itself.
    bool answer = true;
    response = AnswerAction(path, Header(head, "SOAPAction"), body, answer);
    return answer;
}

std::string CKyrTestUpnpGateway::AnswerAction(const std::string& path, const std::string& soapAction,
                                              const std::string& body, bool& answer)
{
    SCall call;
    call.m_controlPath = path;
    std::string quoted = soapAction;
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"')
        quoted = quoted.substr(1, quoted.size() - 2);
    // The service type is the part before '#': "urn:a:service:b:1#Get" gives "urn:a:service:b:1".
    // Without a '#' the whole text is kept. The action name is taken from the body instead.
    call.m_serviceType = quoted.substr(0, quoted.find('#'));
    TiXmlDocument document;
    document.Parse(body.c_str());
    // The body and the action are found by position, as the first child at each level. If one is
    // absent the reply is a fault, and the call is neither recorded nor passed to the callback.
    const TiXmlElement* envelope = document.RootElement();
    const TiXmlElement* soapBody = envelope != nullptr ? envelope->FirstChildElement() : nullptr;
    const TiXmlElement* action = soapBody != nullptr ? soapBody->FirstChildElement() : nullptr;
    if (action == nullptr)
        return HttpResponse(500, Envelope("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"));
    call.m_action = CKyrUpnpDescriptionParser::LocalName(*action);
    // GetText gives null for an element without text, which is recorded as an empty string.
    for (const TiXmlElement* arg = action->FirstChildElement(); arg != nullptr; arg = arg->NextSiblingElement())
        call.m_args.emplace_back(CKyrUpnpDescriptionParser::LocalName(*arg), arg->GetText() != nullptr ? arg->GetText() : "");

    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before any reply goes out, so a client that has its answer will find the call in
    // Calls(). Calls that get a fault or no answer are recorded as well.
    m_calls.push_back(call);
    if (m_onCall)
        m_onCall(call);
    // Checking count first keeps operator[] from adding an entry for an action the test never
    // configured.
    SAnswer how = m_answers.count(call.m_action) != 0 ? m_answers[call.m_action] : SAnswer();
    std::string open = "<u:" + call.m_action + "Response xmlns:u=\"" + call.m_serviceType + "\">";
    std::string close = "</u:" + call.m_action + "Response>";
    // Only the two actions below return values. For any other action, success, an empty value and
    // a missing value all give the same empty response element.
    std::string values;
    if (call.m_action == "GetExternalIPAddress")
        values = "<NewExternalIPAddress>" + std::string(how.m_kind == kEmptyValue ? "" : m_externalIp) + "</NewExternalIPAddress>";
    else if (call.m_action == "GetNATRSIPStatus")
        values = how.m_kind == kEmptyValue ? "<NewRSIPAvailable></NewRSIPAvailable><NewNATEnabled></NewNATEnabled>"
                                           : "<NewRSIPAvailable>0</NewRSIPAvailable><NewNATEnabled>1</NewNATEnabled>";
    switch (how.m_kind) {
    // The returned text is not used; the cleared flag makes Serve keep the connection open and
    // silent.
    case kNoAnswer: answer = false; return std::string();
    case kFault:
        return HttpResponse(500, Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                          "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>"
                                          + std::to_string(how.m_faultCode) + "</errorCode><errorDescription>Refused "
                                          + std::to_string(how.m_faultCode) + "</errorDescription></UPnPError></detail></s:Fault>"));
    case kMalformed: return HttpResponse(200, "<?xml version=\"1.0\"?><s:Envelope><s:Body>" + open + values.substr(0, values.size() / 2));
    case kMissingValue: return HttpResponse(200, Envelope(open + close));
    // Covers success and the empty value, whose difference is already in values.
    default: return HttpResponse(200, Envelope(open + values + close));
    }
}
