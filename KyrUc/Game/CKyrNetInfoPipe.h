#pragma once
// CKyrNetInfoPipe: serves the game client its network information on "\\.\pipe\KyrPipeNetInfo"
// once, after its session message: the session id, the three game servers, the login type, the
// region and the Steam flag as one CKyrNetInfoPipeMessage, then waits for the client's one-byte
// answer. Each wait lasts up to 120 s and ends with the game's process.
// Reference counted; driven by one thread (the launcher's GUI thread, while its window is hidden).

#include <cstdint>
#include <string>

#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtPipe.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrMtProcess;

constexpr const char* KYR_NI_PIPE_NAME = "\\\\.\\pipe\\KyrPipeNetInfo";
constexpr float KYR_NI_PIPE_TIMEOUT = 120.0f;

class CKyrNetInfoPipe : public CKyrRefTarget
{
public:
    CKyrNetInfoPipe();
    ~CKyrNetInfoPipe() override = default;
    CKyrNetInfoPipe(const CKyrNetInfoPipe&) = delete;
    CKyrNetInfoPipe& operator=(const CKyrNetInfoPipe&) = delete;

    // Creates the pipe as the session pipes are created and starts accepting its one client.
    [[nodiscard]] bool Create();
    // False when the pipe was not created, the game has ended, or the client does not connect or
    // the message does not go out whole; the answer's outcome does not matter.
    static bool SendAndWait(CKyrNetInfoPipe& pipe, int64_t sessionId, int rcPort, const std::string& rcHost,
                            int ssPort, const std::string& ssHost, int csPort, const std::string& csHost,
                            CKyrMtProcess* game, int loginType, const std::string& region, bool steam);

private:
    // Set at construction.
    CKyrSmartPtr<CKyrMtPipe> m_pipe;
    CKyrSmartPtr<CKyrMtEvent> m_event;
    bool m_created = false;
};
