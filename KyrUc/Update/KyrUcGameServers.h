#pragma once
// Play's request for the game servers, the same in both shells (the window's dialog logic and the
// terminal's dialog): how the request reaches the game-master server, how long its answer is
// waited for, and the words the player is told and the log keeps when the servers do not come.
// Each shell keeps only its own way of waiting (the window's timer, the terminal's loop) and of
// showing the words.
//
// The request carries nothing, so an answer to an earlier request serves a later one as well.
// Free functions; the GUI thread (the shell that plays).

#include <string>

class CKyrUpdClientEngine;
struct SKyrUpdClientEngineParams;

// The wait for the game-master server's answer after Play.
struct SKyrUcServersWait
{
    // The run's connection time-out; the default one for a run without one, so the wait always ends.
    double m_seconds = 0.0;
    // "No answer with the game servers within N s.": shown and logged as it stands when no answer
    // came within m_seconds.
    std::string m_noAnswer;
};

// The wait of a run started with params.
[[nodiscard]] SKyrUcServersWait KyrUcServersWait(const SKyrUpdClientEngineParams& params);

// Sends GetServers to the game-master server, the upper node of the engine's update-server node.
// True when it was sent. False, with one log line, when the update server's node is gone, no
// game-master server stands above it or the send fails; failure then holds what the player is told:
// "The game servers cannot be asked for: " and the cause.
[[nodiscard]] bool KyrUcAskForServers(CKyrUpdClientEngine& engine, std::string& failure);
