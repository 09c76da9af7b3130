#pragma once
// IKyrUpdNetContainer: what the engine and ConnectToUs use of the engine's net container: start it
// with the update-server configuration on its own network thread, ask whether its router holds a
// connected server socket, and close it. The update net container implements it; one per engine,
// owned by it. Any thread; CloseConnection waits for the container's threads.

struct SKyrNetContainerCfg;

class IKyrUpdNetContainer
{
public:
    virtual ~IKyrUpdNetContainer() = default;

    virtual bool Init(const SKyrNetContainerCfg& cfg) = 0;
    // ownThread: the container runs on a network thread of its own.
    virtual bool Run(bool ownThread) = 0;
    virtual void CloseConnection() = 0;
    // The router has a connected server socket (false before Init and after CloseConnection).
    virtual bool IsServerSocketConnected() = 0;
    // The Winsock error of the last failed attempt to connect since Init (0: none failed).
    virtual int GetLastConnectError() { return 0; }
};
