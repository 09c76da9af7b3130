#pragma once
// A plain HTTP/1.1 client for tests of the loopback web servers: one request over a fresh connection
// to 127.0.0.1, read until the server closes it. Blocking; any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

struct SKyrTestHttpAnswer
{
    int m_status = 0; // 0: no answer
    std::string m_body;
};

// body goes as a form (application/x-www-form-urlencoded).
inline SKyrTestHttpAnswer KyrTestHttpRequest(int port, const std::string& method, const std::string& path,
                                             const std::string& body)
{
    SKyrTestHttpAnswer answer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                    "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string reply;
            char buffer[4096];
            for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
                reply.append(buffer, static_cast<size_t>(n));
            const size_t headEnd = reply.find("\r\n\r\n");
            if (reply.compare(0, 9, "HTTP/1.1 ") == 0 && headEnd != std::string::npos) {
                answer.m_status = atoi(reply.c_str() + 9);
                answer.m_body = reply.substr(headEnd + 4);
            }
        }
    }
    close(fd);
    return answer;
}
