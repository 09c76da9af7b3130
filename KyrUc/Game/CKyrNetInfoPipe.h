#pragma once
// CKyrNetInfoPipe: serves the game client its network information on "\\.\pipe\KyrPipeNetInfo"
// once, after its session message: the session id, the three game servers, the login type, the
// region and the Steam flag as one CKyrNetInfoPipeMessage, then waits for the client's one-byte
// answer. Each wait lasts up to the net-info bound (KyrUcGamePipes.h) and ends with the game's
// process. The pipe is made before the game starts, so that the game finds it whenever it comes.
// Reference counted; driven by one thread (the launcher's GUI thread, while its window is hidden).

#include <cstdint>
#include <string>

#include "KyrUc/Game/KyrUcGamePipes.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtPipe.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrMtProcess;

class CKyrNetInfoPipe : public CKyrRefTarget
{
public:
    CKyrNetInfoPipe();
    ~CKyrNetInfoPipe() override = default;
    CKyrNetInfoPipe(const CKyrNetInfoPipe&) = delete;
    CKyrNetInfoPipe& operator=(const CKyrNetInfoPipe&) = delete;

    // Creates the pipe as the session pipes are created and starts accepting its one client.
    [[nodiscard]] bool Create();
    // Set once the game has connected (until SendAndWait runs): the session pipe's wait for its
    // answer ends with it. Null when the pipe was not created.
    CKyrMtEvent* GetConnectedEvent() { return m_created ? m_event.Get() : nullptr; }
    // Waits as waits says for the net-info pipe. False when the pipe was not created, the game has
    // ended, or the client does not connect or the message does not go out whole; the answer's
    // outcome does not matter.
    static bool SendAndWait(CKyrNetInfoPipe& pipe, int64_t sessionId, int rcPort, const std::string& rcHost,
                            int ssPort, const std::string& ssHost, int csPort, const std::string& csHost,
                            CKyrMtProcess* game, int loginType, const std::string& region, bool steam,
                            const SKyrUcGamePipeWaits& waits);

private:
    // Set at construction.
    CKyrSmartPtr<CKyrMtPipe> m_pipe;
    CKyrSmartPtr<CKyrMtEvent> m_event;
    bool m_created = false;
};
