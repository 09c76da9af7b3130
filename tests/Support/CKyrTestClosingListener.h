#pragma once
// CKyrTestClosingListener: an update server that is not one: it listens on 127.0.0.1, takes every
// connection and ends it at once, in an orderly way (CLOSE) or with a reset (RESET, as a dying
// process's listener does), so that each attempt of a launcher to connect is lost before anything
// is said. Raw sockets; nothing of the launcher's stack runs here.
//
// The test thread makes and destroys it; the connections are taken on its own thread, and the count
// may be read from any thread. The destructor stops the thread and closes the listener.

#include <atomic>
#include <thread>

class CKyrTestClosingListener
{
public:
    enum EHow { CLOSE, RESET };

    // Listens on port (0: a free one); IsListening says whether it could.
    CKyrTestClosingListener(EHow how, int port = 0);
    ~CKyrTestClosingListener();
    CKyrTestClosingListener(const CKyrTestClosingListener&) = delete;
    CKyrTestClosingListener& operator=(const CKyrTestClosingListener&) = delete;

    bool IsListening() const { return m_listen >= 0; }
    int GetPort() const { return m_port; }
    // Connections taken (and ended) so far.
    int Connections() const { return m_connections.load(); }

private:
    void Serve();

    const EHow m_how;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};
