/*
 * Makes one HTTP/1.1 request over a fresh TCP connection and collects the answer's status and
 * body. KyrUpnpHttpExchange splits the URL, connects, sends the request and feeds each received
 * piece to a CKyrUpnpHttpAnswerReader until that is complete, fails or the connection ends. The
 * socket is non-blocking, so connect, send and receive wait in WaitFor against one shared
 * deadline. The reader is a state machine: ParseHead picks the body's form from the headers, and
 * Feed keeps its place between pieces. Finish comes after the last Feed, since only the close
 * completes a body without a length.
 */
#include "Platform/Upnp/KyrUpnpHttp.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// A text shorter than the prefix fails too: its terminating NUL differs from the prefix's next
// character.
bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// The value of a header line "Name: value" (name compared without case), or false.
bool HeaderValue(const std::string& line, const char* name, std::string& value)
{
    const size_t length = strlen(name);
    // The size test comes first, so that line[length] exists. The colon must follow the name
    // directly, so "Content-Length-X: 1" does not pass for "Content-Length".
    if (line.size() <= length || line[length] != ':' || strncasecmp(line.c_str(), name, length) != 0)
        return false;
    // For "Content-Length: 42 " the name has 14 characters, begin is 16 and end is 17, which gives
    // "42". A value of blanks only leaves begin at npos and becomes empty.
    size_t begin = line.find_first_not_of(" \t", length + 1);
    size_t end = line.find_last_not_of(" \t");
    value = begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
    return true;
}

// A whole decimal or hexadecimal number of at most 15 digits (a size, not more).
bool ParseSize(const std::string& text, int base, size_t& value)
{
    // Fifteen hexadecimal digits are 60 bits, so strtoull below cannot overflow and needs no
    // ERANGE check.
    if (text.empty() || text.size() > 15)
        return false;
    char* end = nullptr;
    const unsigned long long parsed = strtoull(text.c_str(), &end, base);
    // strtoull skips leading blanks and takes a sign, so the first character is tested to refuse "
    // 5" and "-1". A letter in a decimal text stops the conversion early and fails the end test.
    if (end == nullptr || *end != '\0' || !(isxdigit(static_cast<unsigned char>(text[0]))))
        return false;
    value = static_cast<size_t>(parsed);
    return true;
}

// The host goes to the name lookup, while hostHeader keeps the authority as written, with brackets
// and port, for the Host line. The defaults stand when the URL names no port or path.
struct SUrl
{
    std::string host; // without brackets
    std::string hostHeader;
    std::string port = "80";
    std::string path = "/";
};

// Fills a fresh SUrl; port and path are left alone when the URL has none. After the scheme,
// "tv:8080/d.xml" gives host "tv", hostHeader "tv:8080", port "8080" and path "/d.xml".
bool ParseUrl(const std::string& url, SUrl& parsed)
{
    if (!StartsWithNoCase(url, "http://"))
        return false;
    const std::string rest = url.substr(7);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos)
        parsed.path = rest.substr(slash);
    if (authority.empty() || authority.find_first_of("@ \t\r\n") != std::string::npos)
        return false;
    // The path goes into the request line as it is, where a blank or a line break would end it
    // early.
    if (parsed.path.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    parsed.hostHeader = authority;
    size_t portAt = std::string::npos;
    // Brackets hold an IPv6 address, whose own colons must not be taken for the one before the
    // port.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        parsed.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portAt = close + 1;
        }
    } else {
        portAt = authority.find(':');
        parsed.host = authority.substr(0, portAt);
    }
    if (portAt != std::string::npos) {
        parsed.port = authority.substr(portAt + 1);
        size_t port = 0;
        // The port stays text, as getaddrinfo wants it; the number only serves the range check. A
        // colon with nothing after it is refused, since ParseSize takes no empty text.
        if (!ParseSize(parsed.port, 10, port) || port < 1 || port > 65535)
            return false;
    }
    return !parsed.host.empty();
}

// The time for one poll: what is left of the exchange, but at most KYR_UPNP_HTTP_WAIT_MS. With
// 8000 ms left it gives 3000, with 1200 left 1200, and below one millisecond 0, which WaitFor
// takes as a time-out.
int RemainingMs(TClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(left < KYR_UPNP_HTTP_WAIT_MS ? left : KYR_UPNP_HTTP_WAIT_MS);
}

bool WaitFor(int fd, short events, TClock::time_point deadline)
{
    for (;;) {
        const int wait = RemainingMs(deadline);
        if (wait <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, wait);
        // An error or a hang-up counts as ready too; the caller's next socket call then reports
        // it.
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A connected, non-blocking socket, or -1.
int Connect(const SUrl& url, TClock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || found == nullptr)
        return -1;
    int connected = -1;
    // The addresses are tried in the resolver's order. They share the deadline, so a slow one
    // shortens the time for those after it.
    for (addrinfo* at = found; at != nullptr && connected < 0; at = at->ai_next) {
        const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        // The variable starts as connect's errno and is then overwritten with the socket's own
        // error.
        int error = errno;
        if (error == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
            socklen_t length = sizeof(error);
            // Being writable only says that the attempt has ended; SO_ERROR tells whether it
            // succeeded.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                connected = fd;
                break;
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return connected;
}

bool SendAll(int fd, const std::string& bytes, TClock::time_point deadline)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Sending is tried before waiting, and a partial send goes on from sent. MSG_NOSIGNAL
        // turns a closed connection into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadline))
            continue;
        return false;
    }
    return true;
}

} // namespace

bool CKyrUpnpHttpAnswerReader::AddBody(const char* data, size_t size)
{
    // Written as a subtraction because m_body never exceeds m_maxBody, whereas adding size to the
    // body's length could wrap.
    if (size > m_maxBody - m_body.size())
        return false;
    m_body.append(data, size);
    return true;
}

int32_t CKyrUpnpHttpAnswerReader::ParseHead()
{
    // m_line: the status line and the headers, each ending in CRLF, without the empty line.
    size_t end = m_line.find("\r\n");
    const std::string statusLine = m_line.substr(0, end);
    // "HTTP/1.1 200" is the shortest form: 12 characters, with the blank at index 8 and the status
    // at 9 to 11.
    if (!StartsWithNoCase(statusLine, "HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return KYR_UPNP_E_BAD_ANSWER;
    size_t status = 0;
    if (!ParseSize(statusLine.substr(9, 3), 10, status) || (statusLine.size() > 12 && statusLine[12] != ' '))
        return KYR_UPNP_E_BAD_ANSWER;
    m_status = static_cast<int>(status);
    bool chunked = false;
    bool hasLength = false;
    size_t length = 0;
    // end stands on the CRLF before the next header, so the loop stops when nothing follows that
    // CRLF.
    while (end != std::string::npos && end + 2 < m_line.size()) {
        const size_t begin = end + 2;
        end = m_line.find("\r\n", begin);
        const std::string line = m_line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string value;
        if (HeaderValue(line, "Transfer-Encoding", value)) {
            chunked = strcasecmp(value.c_str(), "chunked") == 0;
        } else if (HeaderValue(line, "Content-Length", value)) {
            if (!ParseSize(value, 10, length))
                return KYR_UPNP_E_BAD_ANSWER;
            hasLength = true;
        }
    }
    m_line.clear();
    // Chunked framing wins over a Content-Length given beside it.
    if (chunked) {
        m_phase = PHASE_CHUNK_SIZE;
    } else if (hasLength) {
        if (length > m_maxBody)
            return KYR_UPNP_E_TOO_LARGE;
        m_remaining = length;
        // An empty body is complete at once: Feed only moves on when a byte arrives, and none
        // would come.
        m_phase = length == 0 ? PHASE_DONE : PHASE_LENGTH;
    } else {
        m_phase = PHASE_TO_CLOSE;
    }
    return KYR_UPNP_OK;
}

int32_t CKyrUpnpHttpAnswerReader::Feed(const char* data, size_t size)
{
    size_t at = 0;
    // One piece may hold the head, the body and more, so the phase is looked at anew after each
    // step. Bytes after the end are ignored.
    while (at < size && m_phase != PHASE_DONE) {
        switch (m_phase) {
        case PHASE_HEAD:
        case PHASE_CHUNK_SIZE:
        case PHASE_CHUNK_END:
        case PHASE_TRAILER: {
            // Lines, one byte at a time: they are short and bounded.
            m_line.push_back(data[at++]);
            const size_t bound = m_phase == PHASE_HEAD ? KYR_UPNP_MAX_HTTP_HEAD : KYR_UPNP_MAX_HTTP_CHUNK_LINE;
            if (m_line.size() > bound)
                return m_phase == PHASE_HEAD ? KYR_UPNP_E_TOO_LARGE : KYR_UPNP_E_BAD_ANSWER;
            // The CRLF is looked for in m_line and not in data, so it is found even when its two
            // bytes arrive in different pieces.
            if (m_line.size() < 2 || m_line.compare(m_line.size() - 2, 2, "\r\n") != 0)
                break;
            if (m_phase == PHASE_HEAD) {
                // The head ends with an empty line.
                if (m_line.size() < 4 || m_line.compare(m_line.size() - 4, 4, "\r\n\r\n") != 0)
                    break;
                m_line.resize(m_line.size() - 2);
                const int32_t head = ParseHead();
                if (head != KYR_UPNP_OK)
                    return head;
                break;
            }
            const std::string line = m_line.substr(0, m_line.size() - 2);
            m_line.clear();
            if (m_phase == PHASE_CHUNK_END) {
                if (!line.empty())
                    return KYR_UPNP_E_BAD_ANSWER;
                m_phase = PHASE_CHUNK_SIZE;
            } else if (m_phase == PHASE_TRAILER) {
                if (line.empty())
                    m_phase = PHASE_DONE;
            } else {
                size_t chunk = 0;
                // An extension after the semicolon is cut off: "1a;x=1" gives "1a", 26 bytes.
                if (!ParseSize(line.substr(0, line.find(';')), 16, chunk))
                    return KYR_UPNP_E_BAD_ANSWER;
                if (chunk > m_maxBody - m_body.size())
                    return KYR_UPNP_E_TOO_LARGE;
                m_remaining = chunk;
                // A chunk of size zero ends the body; trailer lines up to an empty one follow and
                // are dropped.
                m_phase = chunk == 0 ? PHASE_TRAILER : PHASE_CHUNK_DATA;
            }
            break;
        }
        case PHASE_LENGTH:
        case PHASE_CHUNK_DATA: {
            // With 26 bytes due and 10 at hand, 10 are taken and 16 stay due for the next Feed.
            const size_t take = std::min(m_remaining, size - at);
            if (!AddBody(data + at, take))
                return KYR_UPNP_E_TOO_LARGE;
            at += take;
            m_remaining -= take;
            if (m_remaining == 0)
                m_phase = m_phase == PHASE_LENGTH ? PHASE_DONE : PHASE_CHUNK_END;
            break;
        }
        case PHASE_TO_CLOSE:
            if (!AddBody(data + at, size - at))
                return KYR_UPNP_E_TOO_LARGE;
            at = size;
            break;
        case PHASE_DONE: break;
        }
    }
    return KYR_UPNP_OK;
}

// A close before the first byte counts as no answer; a close inside the head, a counted body or a
// chunk makes the answer a bad one.
int32_t CKyrUpnpHttpAnswerReader::Finish()
{
    if (m_phase == PHASE_TO_CLOSE)
        m_phase = PHASE_DONE;
    return m_phase == PHASE_DONE ? KYR_UPNP_OK : m_phase == PHASE_HEAD && m_line.empty() ? KYR_UPNP_E_NO_ANSWER
                                                                                          : KYR_UPNP_E_BAD_ANSWER;
}

int32_t KyrUpnpHttpExchange(const std::string& url, const std::string& method, const std::string& headers,
                            const std::string& body, size_t maxBody, SKyrUpnpHttpAnswer& answer)
{
    // Cleared first and filled only at the end, so a failed exchange leaves a blank answer.
    answer = SKyrUpnpHttpAnswer();
    SUrl parsed;
    if (!ParseUrl(url, parsed))
        return KYR_UPNP_E_BAD_URL;
    const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(KYR_UPNP_HTTP_EXCHANGE_MS);
    const int fd = Connect(parsed, deadline);
    if (fd < 0)
        return KYR_UPNP_E_NO_ANSWER;
    std::string request = method + " " + parsed.path + " HTTP/1.1\r\nHost: " + parsed.hostHeader + "\r\n" + headers;
    // A POST announces its length even when it is 0, so that the device does not have to guess
    // whether a body follows.
    if (!body.empty() || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    int32_t result = SendAll(fd, request, deadline) ? KYR_UPNP_OK : KYR_UPNP_E_NO_ANSWER;
    CKyrUpnpHttpAnswerReader reader(maxBody);
    char buffer[4096];
    // The loop ends as soon as the reader has the whole answer, without waiting for the device to
    // close.
    while (result == KYR_UPNP_OK && !reader.IsComplete()) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            result = reader.Feed(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            result = reader.Finish();
            // An interrupted call is repeated and an empty socket is waited for; a time-out or a
            // real error falls through to KYR_UPNP_E_NO_ANSWER.
            break;
        } else if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLIN, deadline))) {
            continue;
        } else {
            result = KYR_UPNP_E_NO_ANSWER;
        }
    }
    close(fd);
    if (result != KYR_UPNP_OK)
        return result;
    answer.m_status = reader.Status();
    answer.m_body = reader.Body();
    return KYR_UPNP_OK;
}
