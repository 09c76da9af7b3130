#pragma once
// Other players' launchers that break the rules, for the tests of what a launcher withstands. Raw
// sockets and frames made with the protocol's own writers; nothing of the launcher's stack runs here.
//
// CKyrTestHostilePeer is a peer server on an address and port of 127.0.0.x that answers each peer
// client's node request as its kind says:
//   - UPPER_CHAIN: a chain of m_records AddUpper records, each the parent of the one before, and then
//     the Init reply under the first (a tree far deeper than any the system has);
//   - UPPER_FLOOD: AddUpper records of ever new addresses and never an Init reply, until the client
//     closes the connection;
//   - SILENT: the start-up done right (its own node, the Init reply), then nothing more: it reads and
//     drops whatever comes;
//   - KEEP_ALIVE: the start-up done right, then only keep-alives, one every m_records milliseconds
//     of real time (a server has no reason to send them), reading and dropping whatever comes.
// Connections are served one after the other on the peer's own thread; the counters may be read from
// any thread. The destructor stops the thread and closes every socket.
//
// CKyrTestPeerClients opens connections to a launcher's peer server from a local address, each
// either silent or sending a peer client's node request (type 30), as a crowd of hostile clients
// would; it keeps them, sends keep-alives on them when asked, and tells which were admitted (the
// server answered) and which the server closed.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CKyrTestHostilePeer
{
public:
    enum EKind { UPPER_CHAIN, UPPER_FLOOD, SILENT, KEEP_ALIVE };

    // Listens on ip:port (port 0: a free one). records: the chain's length for UPPER_CHAIN, the
    // milliseconds between two keep-alives for KEEP_ALIVE.
    CKyrTestHostilePeer(const std::string& ip, EKind kind, int records = 0);
    ~CKyrTestHostilePeer();
    CKyrTestHostilePeer(const CKyrTestHostilePeer&) = delete;
    CKyrTestHostilePeer& operator=(const CKyrTestHostilePeer&) = delete;

    bool IsListening() const { return m_listen >= 0; }
    int GetPort() const { return m_port; }
    // Connections taken, AddUpper records sent, connections that the client closed.
    int Connections() const { return m_connections.load(); }
    int64_t RecordsSent() const { return m_recordsSent.load(); }
    int ClosedByClient() const { return m_closedByClient.load(); }
    // Connections whose start-up was completed (the Init reply went out).
    int StartUpsDone() const { return m_startUpsDone.load(); }
    int64_t KeepAlivesSent() const { return m_keepAlivesSent.load(); }

private:
    void Serve();
    void ServeClient(int fd);
    // Sends all of the bytes; false once the client has gone.
    bool SendAll(int fd, const std::vector<char>& bytes);

    const EKind m_kind;
    const int m_records;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int64_t> m_recordsSent{0};
    std::atomic<int> m_closedByClient{0};
    std::atomic<int> m_startUpsDone{0};
    std::atomic<int64_t> m_keepAlivesSent{0};
    // The client being served (closed by the destructor to end a blocked send or read).
    std::mutex m_mutex;
    int m_client = -1;
    std::thread m_thread;
};

// Connections of a crowd of hostile peer clients. Any thread may read the counts; the test thread
// drives it.
class CKyrTestPeerClients
{
public:
    CKyrTestPeerClients() = default;
    ~CKyrTestPeerClients();
    CKyrTestPeerClients(const CKyrTestPeerClients&) = delete;
    CKyrTestPeerClients& operator=(const CKyrTestPeerClients&) = delete;

    // Opens count connections from fromIp to ip:port; with nodeRequest each sends a peer client's node
    // request at once. Returns how many connected (a refused or failed connect is not kept).
    int Open(const std::string& fromIp, const std::string& ip, int port, int count, bool nodeRequest);
    // Reads what the server sent on every connection still open, without waiting; a connection the
    // server closed is closed here too. Call it until the counts settle.
    void Poll();
    // Sends a keep-alive on every connection still open (one the server closed is found by Poll).
    void SendKeepAlives();
    // Connections to which the server sent something (a node request it admitted), still open, by
    // local address.
    int Admitted(const std::string& fromIp = std::string());
    // Connections still open (answered or not), by local address.
    int CountOpen(const std::string& fromIp = std::string()) const;
    // Connections the server closed.
    int ClosedByServer() const { return m_closedByServer; }
    // Closes every connection.
    void CloseAll();

private:
    struct SClient
    {
        int m_fd;
        std::string m_fromIp;
        bool m_answered;
    };
    std::vector<SClient> m_clients;
    int m_closedByServer = 0;
};
