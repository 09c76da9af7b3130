/*
 * Binds a loopback TCP socket, then accepts and ends connections on a background thread until told
 * to stop. The constructor completes the socket and port before starting that thread, and the
 * destructor joins the thread before closing the socket, so the loop never polls a closed
 * descriptor.
 */
#include "tests/Support/CKyrTestClosingListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CKyrTestClosingListener::CKyrTestClosingListener(EHow how, int port) : m_how(how)
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return;
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // getsockname writes the bound address back, which for port 0 holds the port the kernel
    // picked.
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_listen, 16) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(m_listen);
        m_listen = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CKyrTestClosingListener::~CKyrTestClosingListener()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
}

void CKyrTestClosingListener::Serve()
{
    while (!m_stop) {
        pollfd entry{m_listen, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop takes to notice m_stop.
        if (poll(&entry, 1, 50) <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the close, so a client that sees its connection end is already in the
        // count.
        ++m_connections;
        if (m_how == RESET) {
            // A zero linger time turns the close into a reset.
            const linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        }
        close(fd);
    }
}
