#pragma once
// What the launcher and the game client agree on for the hand-over of the session to the game: the
// names of the two pipes and how long either side waits at a step. Header only: the stand-in game
// client of the tests takes its names and waits from here too.
//
// The launcher (KyrUcStartGame) makes both pipes before it starts the game, serves the session
// message, then the network information, and waits for the game's one-byte answer to each. The game
// connects to the session pipe, reads its message and answers it, then does the same on the net-info
// pipe. Neither side waits on an answer that may never come longer than the other side expects:
// - the launcher waits up to 60 s for each step of the session pipe (the game's connection, the
//   message's write, the answer) and up to 120 s for each step of the net-info pipe, never longer
//   than the game runs. Its wait for the session message's answer also ends as soon as the game
//   connects to the net-info pipe: a game that went on without answering, or whose answer was lost,
//   holds nothing up;
// - the game finds each pipe at once (both exist before it starts) and waits up to 60 s for the
//   session pipe and its message, and up to 120 s for the net-info pipe and its message. The launcher
//   writes that message at the latest 60 s (its wait for the session answer) after the session
//   message, so the game's 120 s outlast every wait of the launcher that comes before it.
// Each side says which bound ended a wait, with its seconds.

constexpr const char* KYR_GAME_PIPE_NAME = "\\\\.\\pipe\\KyrCryEnginePipeUc";
constexpr const char* KYR_NI_PIPE_NAME = "\\\\.\\pipe\\KyrPipeNetInfo";
constexpr float KYR_GAME_PIPE_TIMEOUT = 60.0f;
constexpr float KYR_NI_PIPE_TIMEOUT = 120.0f;

// The launcher's seconds for a step on either pipe: the game's connection and the message's write,
// and the game's answer. Tests shorten the waits for what a stand-in game never does.
struct SKyrUcGamePipeWaits
{
    float m_session = KYR_GAME_PIPE_TIMEOUT;
    float m_netInfo = KYR_NI_PIPE_TIMEOUT;
    float m_sessionAnswer = KYR_GAME_PIPE_TIMEOUT;
    float m_netInfoAnswer = KYR_NI_PIPE_TIMEOUT;
};
