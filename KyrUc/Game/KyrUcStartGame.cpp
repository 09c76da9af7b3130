/*
 * Builds the game's command line, starts the game and hands it its data over two pipes. Both pipes
 * are made before the process; then the session message is served, and after it the network
 * information, in the order in which the game reads them. The calling thread is held through all
 * the waits, which end early when the game does. Only what prevents the start makes the result
 * false; later trouble on a pipe is logged.
 */
#include "KyrUc/Game/KyrUcStartGame.h"

#include "KyrUc/Game/CKyrNetInfoPipe.h"
#include "KyrUc/Game/CKyrPakPipeUc.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/KyrUpdProgramStart.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Env/KyrUcGameHistory.h"
#include "Platform/KyrCommandLine.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrSessionIdMask.h"

// The comparison is exact, so any other spelling, such as "amd64", selects the x86 path in
// KyrUcGameCommandLine.
bool KyrUcIs64BitMachine(const std::string& machine) { return machine == "x86_64" || machine == "aarch64"; }

bool KyrUcGameCommandLine(const std::wstring& rootFolder, IKyrSettings& settings, const std::string& machine,
                          std::wstring& commandLine)
{
    const int record = KyrUcIs64BitMachine(machine) ? CKyrUcSettings::KYR_UCS_GAME_CLIENT_PATH_X64
                                                    : CKyrUcSettings::KYR_UCS_GAME_CLIENT_PATH_X86;
    const std::wstring program = rootFolder + L"\\" + settings.GetValueW(record);
    std::wstring token;
    // The path is quoted because it may contain spaces. On failure commandLine keeps what the
    // caller had in it.
    if (!KyrQuoteProgramPath(program, token)) {
        KYR_LOG(KYR_LOG_ERROR, "The game's path cannot be written on a command line: '%ls'", KyrLogText(program, KYR_LOG_PATH_BYTES).c_str());
        return false;
    }
    // The parameters are added as they are, unquoted, because one setting may hold several
    // arguments.
    commandLine = token + L" " + settings.GetValueW(CKyrUcSettings::KYR_UCS_GAME_CLIENT_PARAMETERS);
    return true;
}

std::string KyrUcGameStartFailure(const std::string& cause)
{
    // The cause is put in without a full stop of its own: "access denied" gives "The game does not
    // start: access denied."
    return cause.empty() ? std::string("The game does not start.") : "The game does not start: " + cause + ".";
}

bool KyrUcStartGame(const std::wstring& commandLine, const CKyrUcNetEvent& servers, const SKyrUcSessionInfo& session,
                    const std::string& region, bool steam, const CKyrSmartPtr<CKyrBuildInfo>& build,
                    std::string& failure, const SKyrUcGamePipeWaits& waits)
{
    failure.clear();
    CKyrSmartPtr<CKyrPakPipeUc> pipe = new CKyrPakPipeUc();
    if (!pipe->CreateForGame()) {
        // The error text is fetched before logging, since a call in between could change the last
        // error.
        failure = "the game's session pipe cannot be made: " + KyrDescribeLastError();
        KYR_LOG(KYR_LOG_ERROR, "The game's session pipe cannot be created: the game is not started");
        return false;
    }
    // Both pipes stand before the game starts: the game finds its second pipe whenever it comes to
    // it, and its connection there ends the wait for the first pipe's answer.
    CKyrSmartPtr<CKyrNetInfoPipe> netInfo = new CKyrNetInfoPipe();
    // Not a reason to stop: the check for a null connected event further down then skips the
    // second message.
    if (!netInfo->Create())
        KYR_LOG(KYR_LOG_ERROR, "The game's network information pipe cannot be created: the game gets its session only");
    KyrWriteGameHistory();
    KYR_LOG(KYR_LOG_LINE, "Starting game with command line: '%ls'", KyrLogText(commandLine, KYR_LOG_MESSAGE_BYTES).c_str());
    CKyrSmartPtr<CKyrMtProcess> game = KyrUpdStartProgram(commandLine, std::wstring(), build, failure);
    if (!game) {
        KYR_LOG(KYR_LOG_ERROR, "The game does not start, error: %i: %s", static_cast<int>(KyrGetLastError()),
                KyrLogText(failure, KYR_LOG_MESSAGE_BYTES).c_str());
        // Both pipes are held by local smart pointers, so leaving here lets go of them.
        return false;
    }
    KYR_LOG(KYR_LOG_LINE, " Send Pak Pipe And Wait (up to %g s a step, %g s on the network information pipe)",
            static_cast<double>(waits.m_session), static_cast<double>(waits.m_netInfo));
    // With the default waits this can take 60 + 60 + 60 = 180 s for connection, write and answer.
    // The connected event of the second pipe lets it leave the last of these early.
    if (!CKyrPakPipeUc::SendGameSession(game.Get(), *pipe, servers.m_gamePipeNumber, session.m_sessionId,
                                        servers.m_gamePipeText, waits, netInfo->GetConnectedEvent()))
        KYR_LOG(KYR_LOG_ERROR, "The game did not take its session message");
    // The network information is offered even when the session message failed.
    if (netInfo->GetConnectedEvent() != nullptr) {
        KYR_LOG(KYR_LOG_LINE, " Send Net Info Pipe And Wait: Session %s, Rc %s:%i, Region %s, Steam %i",
                KyrMaskSessionId(session.m_sessionId).c_str(), KyrLogText(servers.m_rcHost, KYR_LOG_ADDRESS_BYTES).c_str(),
                servers.m_rcPort, KyrLogText(region, KYR_LOG_NAME_BYTES).c_str(), steam ? 1 : 0);
        if (!CKyrNetInfoPipe::SendAndWait(*netInfo, session.m_sessionId, servers.m_rcPort, servers.m_rcHost,
                                          servers.m_ssPort, servers.m_ssHost, servers.m_csPort, servers.m_csHost,
                                          game.Get(), session.m_loginType, region, steam, waits))
            KYR_LOG(KYR_LOG_ERROR, "The game did not take its network information");
    }
    // True says that the game was started, not that it took either message.
    return true;
}
