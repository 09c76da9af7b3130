#pragma once
// The start of the game: its command line, and the start itself with the hand-over of the session
// and the game servers over the game's two pipes. The window's Play logic (and the console
// launcher) call KyrUcStartGame once the game-master server has named the servers; the launcher
// exits afterwards. GUI thread; blocks while the pipes are served (up to 3 x 60 s and 3 x 120 s,
// shorter when the game ends or goes on to its second pipe without answering the first).

#include <string>

#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "KyrUc/Game/KyrUcGamePipes.h"
#include "Utils/CKyrSmartPtr.h"

struct IKyrSettings;
class CKyrBuildInfo;
class CKyrUcNetEvent;

// True for a 64-bit machine as the kernel names it (x86_64, aarch64): the game's 64-bit client
// runs there.
bool KyrUcIs64BitMachine(const std::string& machine);

// The game's command line: the program (root, "\", the settings' 64-bit or 32-bit game client path
// by the machine), written so that the command-line splitter reads it back whole, one blank, then
// the settings' game client parameters as they stand. False (logged) when the program path cannot
// be written on a command line (it holds a quote and a blank).
bool KyrUcGameCommandLine(const std::wstring& rootFolder, IKyrSettings& settings, const std::string& machine,
                          std::wstring& commandLine);

// Creates the session pipe (when that fails nothing else happens) and the net-info pipe, resets the
// game history, starts the command line (KyrUpdStartProgram: as root only the build's own game
// client, checked against build), serves the session message (the servers reply's value and text,
// the session id) and then the network information (the reply's three servers, the session's login
// type, the region, the Steam flag), each step waiting as waits says (KyrUcGamePipes.h), and closes
// both pipes. True when the game was started; else failure says why, in words for the player
// (KyrUcGameStartFailure).
bool KyrUcStartGame(const std::wstring& commandLine, const CKyrUcNetEvent& servers, const SKyrUcSessionInfo& session,
                    const std::string& region, bool steam, const CKyrSmartPtr<CKyrBuildInfo>& build,
                    std::string& failure, const SKyrUcGamePipeWaits& waits = SKyrUcGamePipeWaits());

// What the player is told when the game does not start, the same words in the terminal and in the
// window: "The game does not start." with its cause after a colon when there is one.
std::string KyrUcGameStartFailure(const std::string& cause);
