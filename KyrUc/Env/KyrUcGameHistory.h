#pragma once
// The game history: registry values under HKEY_CURRENT_USER "SOFTWARE\Orvane Studio\Emberfall\Game
// History" that tell how the last game session ended. The launcher resets them right before it
// starts the game; the game may fill them while it runs; the next launcher start reads them into
// the system information and marks them read (ProblemType 1). "SysSpecChanged" is the game's mark
// that its quality settings changed (the user options reset it).
// Each call opens the key, reads or writes one value and closes it; writes create the key when it
// is missing; failures are logged by the key wrapper only. Any thread.

#include <string>

#include "Utils/CKyrVariant.h"

extern const char KYR_GAME_HISTORY_KEY[];

// ProblemType = 2; ObjectGUID, GhGameId, TransportDisconnectId, LogicDisconnectId = -1; an empty
// DisconnectReason: the state before the game has said anything.
void KyrWriteGameHistory();
void KyrWriteProblemType(int value);
void KyrWriteGameHistoryValue(const std::string& name, int value);
void KyrWriteDisconnectReason(const std::wstring& text);
// Null when the key or the value does not exist.
CKyrVariant<int> KyrReadGameHistoryValue(const std::string& name);
// Empty when the key or the value does not exist.
std::wstring KyrReadDisconnectReason();
