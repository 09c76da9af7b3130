#include "tests/Support/CKyrTestWebServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

std::string ContentType(const std::string& path)
{
    const size_t dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    if (ext == "png")
        return "image/png";
    if (ext == "js")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    return "text/html; charset=utf-8";
}

void SendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}
} // namespace

CKyrTestWebServer::CKyrTestWebServer(const std::string& folder) : m_folder(folder)
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_listen, 64) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

CKyrTestWebServer::~CKyrTestWebServer()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        for (int fd : m_clients)
            shutdown(fd, SHUT_RDWR);
        m_changed.notify_all();
    }
    shutdown(m_listen, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    close(m_listen);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
}

void CKyrTestWebServer::SetHandler(const std::string& path, std::function<SAnswer(const SRequest&)> handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_handlers[path] = std::move(handler);
}

bool KyrTestReadServedFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    std::ifstream in(path, std::ios::binary);
    struct stat info{};
    // A folder opens as a file, and reading it throws out of the stream's buffer.
    if (!in || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void CKyrTestWebServer::SetAnswer(const std::string& path, const SAnswer& answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[path] = answer;
}

bool CKyrTestWebServer::SetLanguagePage(const std::vector<std::string>& codes, const std::string& path, const std::string& file,
                                        const SAnswer& answer)
{
    std::string page;
    if (m_folder.empty() || !KyrTestReadServedFile(m_folder + "/" + file, page))
        return false;
    for (const std::string& code : codes) {
        SAnswer filled = answer;
        filled.m_body = page;
        std::string& html = filled.m_body;
        for (size_t at = html.find("{lang}"); at != std::string::npos; at = html.find("{lang}", at + code.size()))
            html.replace(at, 6, code);
        SetAnswer("/" + code + path, filled);
    }
    return true;
}

std::string CKyrTestWebServer::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

std::vector<CKyrTestWebServer::SRequest> CKyrTestWebServer::Requests() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

bool CKyrTestWebServer::WaitForRequest(const std::string& path, SRequest& request, double seconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto find = [&] { return std::find_if(m_requests.begin(), m_requests.end(), [&](const SRequest& r) { return r.m_path == path; }); };
    if (!m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return find() != m_requests.end(); }))
        return false;
    request = *find();
    return true;
}

void CKyrTestWebServer::Accept()
{
    for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            close(fd);
            return;
        }
        m_clients.push_back(fd);
        m_workers.emplace_back([this, fd] { Serve(fd); });
    }
}

void CKyrTestWebServer::Serve(int fd)
{
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        request.append(buffer, static_cast<size_t>(n));
    }
    SRequest parsed;
    const size_t lineEnd = request.find("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const size_t space2 = line.find(' ', space + 1);
    if (space != std::string::npos && space2 != std::string::npos) {
        parsed.m_method = line.substr(0, space);
        parsed.m_path = line.substr(space + 1, space2 - space - 1);
    }
    size_t at = lineEnd == std::string::npos ? request.size() : lineEnd + 2;
    while (at < request.size()) {
        const size_t end = request.find("\r\n", at);
        if (end == std::string::npos || end == at)
            break;
        const std::string header = request.substr(at, end - at);
        const size_t colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
            size_t valueStart = colon + 1;
            while (valueStart < header.size() && header[valueStart] == ' ')
                ++valueStart;
            parsed.m_headers[name] = header.substr(valueStart);
        }
        at = end + 2;
    }
    // The body: what came with the head, then the rest of Content-Length (at most 1 MiB).
    const size_t headEnd = request.find("\r\n\r\n");
    auto length = parsed.m_headers.find("content-length");
    if (headEnd != std::string::npos && length != parsed.m_headers.end()) {
        const size_t wanted = std::min<size_t>(strtoul(length->second.c_str(), nullptr, 10), 1u << 20);
        parsed.m_body = request.substr(headEnd + 4);
        while (parsed.m_body.size() < wanted) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            parsed.m_body.append(buffer, static_cast<size_t>(n));
        }
        parsed.m_body.resize(std::min(parsed.m_body.size(), wanted));
    }
    SAnswer answer;
    bool known = false;
    std::function<SAnswer(const SRequest&)> handler;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_requests.push_back(parsed);
        m_changed.notify_all();
        auto it = m_answers.find(parsed.m_path);
        if (it == m_answers.end())
            it = m_answers.find(parsed.m_path.substr(0, parsed.m_path.find('?')));
        if (it != m_answers.end()) {
            answer = it->second;
            known = true;
        } else {
            auto h = m_handlers.find(parsed.m_path.substr(0, parsed.m_path.find('?')));
            if (h != m_handlers.end())
                handler = h->second;
        }
        if (known && (answer.m_never || answer.m_delaySeconds > 0)) {
            // Silent until the delay passed, or until the server stops.
            auto until = [&] { return m_stopping; };
            if (answer.m_never)
                m_changed.wait(lock, until);
            else
                m_changed.wait_for(lock, std::chrono::duration<double>(answer.m_delaySeconds), until);
        }
        if (m_stopping)
            known = false, answer.m_never = true, handler = nullptr;
    }
    if (handler) {
        answer = handler(parsed);
        known = true;
        answer.m_never = false;
    }
    if (!answer.m_never) {
        if (!known) {
            const std::string path = parsed.m_path.substr(0, parsed.m_path.find('?'));
            if (!m_folder.empty() && path.find("..") == std::string::npos && KyrTestReadServedFile(m_folder + path, answer.m_body)) {
                answer.m_contentType = ContentType(path);
            } else {
                answer.m_status = 404;
                answer.m_body = "<html><body>not found</body></html>";
            }
        }
        std::string headers = answer.m_location.empty() ? std::string() : "\r\nLocation: " + answer.m_location;
        for (const auto& [name, value] : answer.m_headers)
            headers += "\r\n" + name + ": " + value;
        SendAll(fd, "HTTP/1.1 " + std::to_string(answer.m_status) + " " + StatusText(answer.m_status) + headers + "\r\nContent-Type: " + answer.m_contentType +
                        "\r\nContent-Length: " + std::to_string(answer.m_body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                        answer.m_body);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), fd), m_clients.end());
    shutdown(fd, SHUT_WR);
    close(fd);
}
