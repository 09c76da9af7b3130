#pragma once
// The session id as logs show it. A session id stands in for a login (the game client and the
// update server accept it), and logs are read by more people than the player: the next player's
// launcher uploads them, crash reports carry them. So no log line holds one whole: every line that
// names a session shows this text, which keeps its last digits only, enough to tell two sessions
// of one run apart. Pure; any thread.

#include <cstdint>
#include <string>

// "***" and the last digits of the decimal id (four, fewer for a short id: never more than half
// of its digits); "0" for no session.
std::string KyrMaskSessionId(int64_t sessionId);
