#pragma once
// SKyrNetContainerCfg: the configuration record of one net container: the endpoint, the login kind with
// its credentials and run-time keys, session-restore limits, and the transport's limits and time-outs.
// A plain record, copied by value into its container when the container starts; read-only afterwards,
// so any thread of the container may read the container's copy.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SKyrNetContainerCfg
{
    int m_iMyNodeType = 0x3fffffff;   // node type of this side
    int m_iListeningPort = -1;        // port the acceptors listen on
    bool m_bLocalOnly = false;        // acceptors listen on "localhost" only
    std::string m_strLocalAddress;    // IP to listen on and to connect from; empty: any (or m_bLocalOnly)
    int m_iLoginType = 0;             // 0 and 3 upper-node step, 1 login, 2 old-client update
    std::string m_strAddress;         // server to connect to; empty on a serving side
    int m_iPort = -1;                 // server port
    bool m_bReconnect = true;         // connect again after the server connection was lost
    float m_fConnectionPause = 1.0f;  // pause between connection attempts
    bool m_bRestoreSsn = false;       // client side: restore the session after a lost connection
    bool m_bAcceptRestoreSsn = false; // serving side: keep sessions of lost clients for a restore
    int m_iRestoreSsnConnAttempts = 0;
    float m_fRestoreSsnTimeout = 0.0f;
    float m_fAcceptRestoreSsnTimeout = 0.0f; // how long a lost client's session waits for its restore
    bool m_bRestoreSsnDebugDisconnection = false;
    float m_fTestDisconnectionOfSessions = 0.0f;
    int m_iMaxSizeKeepSentPackets = 0;
    float m_fTimeoutKeepSentPackets = 0.0f;
    bool m_bRestoreSsnVerbose = false; // log lines of sends around a restore
    std::wstring m_strUserName;
    std::wstring m_strPassword;
    std::vector<char> m_usRsaPublicKey;
    int64_t m_iSessionId = 0;
    std::vector<char> m_ivClGm;
    std::vector<char> m_keyClGm;
    int m_iNetReceiveBufferSize = 0; // "Net receive buffer size"; 0 or less means the default size
    int m_iNetPacketMaxSize = 1024;
    int m_iNetPacketMaxSizeWithNode = 0x100000;
    float m_fNetWorkerProcessingTimeout = 60.0f;
    int m_iAcceptorThreads = 0;
    int m_iWorkerThreads = 0; // fewer than 1 is served by one worker
    // The seven transport switches.
    bool m_bNoDelay = false;          // TCP_NODELAY on connected and accepted sockets
    bool m_shortRpcClassIds = false;  // 6-bit RPC class ids
    bool m_bAcceptOtherRpcVersions = false; // admit clients that announce another RPC version (logged)
    bool m_bReservedSwitch4 = false;
    bool m_bReservedSwitch5 = false;
    bool m_bReservedSwitch6 = false;
    bool m_scrambleRpcCalls = false;  // one-byte XOR of outgoing RPC calls
    float m_fNetSockTimeoutSend = 60.0f;
    float m_fNetSockTimeoutRecv = 60.0f;
    float m_fNetSockTimeoutRecvWithNode = 1800.0f;
    std::map<int, float> m_recvTimeoutByNodeType; // receive time-out of a socket bound to a node of the type
    float m_fNetSockTimeoutRecvToServer = 0.0f; // receive time-out of the connection to the server; 0: none
    float m_fKeepAlivePause = 0.0f;
    // Bounds of a serving side on the connections it accepted that have no node yet (0: none). Beyond
    // the counts the acceptor closes a new connection at once; one that asks for no node within the
    // time-out is closed.
    int m_iMaxUnadmitted = 0;
    int m_iMaxUnadmittedPerAddress = 0;
    float m_fUnadmittedTimeout = 0.0f;
    // How long a connection of an address that ended without a node, or was closed at once for the
    // address's bound, still counts against that bound (0: only open connections count): an address
    // that keeps reconnecting is refused until it has been quiet that long.
    float m_fUnadmittedRecentPeriod = 0.0f;
    // The acceptor closes a new connection at once while fewer descriptors than this would be left
    // below the process's limit (0: no reserve).
    int m_iDescriptorReserve = 0;
    // Real seconds between two attempts of an acceptor to take a port it could not bind or listen on
    // (another process holds it, say); the acceptor waits at least 10 ms.
    float m_fBindRetryPause = 10.0f;
};
