#pragma once
// The report of the stand-in game client (KyrFakeGameClient.cpp) read back, and what it holds when
// the game got the servers reply, the session and the rest as given, after the launcher had reset
// the game history. Plain functions of the test thread.

#include <fstream>
#include <map>
#include <string>

#include "KyrUc/Client/CKyrUcNetEvent.h"

typedef std::map<std::string, std::string> TKyrFakeGameReport;

// "key=value" lines; empty when the file is missing.
inline TKyrFakeGameReport KyrFakeGameReadReport(const std::string& path)
{
    TKyrFakeGameReport values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

inline TKyrFakeGameReport KyrFakeGameExpectedReport(const CKyrUcNetEvent& servers, int64_t sessionId, int loginType,
                                                    const std::string& region, bool steam)
{
    const std::string session = std::to_string(sessionId);
    return {
        {"history.ProblemType", "2"},
        {"history.ObjectGUID", "-1"},
        {"history.GhGameId", "-1"},
        {"history.TransportDisconnectId", "-1"},
        {"history.LogicDisconnectId", "-1"},
        {"history.DisconnectReason", ""},
        {"session.size", "272"},
        {"session.value", std::to_string(servers.m_gamePipeNumber)},
        {"session.id", session},
        {"session.text", servers.m_gamePipeText},
        {"netinfo.size", "301"},
        {"netinfo.session", session},
        {"netinfo.rc", servers.m_rcHost + ":" + std::to_string(servers.m_rcPort)},
        {"netinfo.ss", servers.m_ssHost + ":" + std::to_string(servers.m_ssPort)},
        {"netinfo.cs", servers.m_csHost + ":" + std::to_string(servers.m_csPort)},
        {"netinfo.loginType", std::to_string(loginType)},
        {"netinfo.region", region},
        {"netinfo.steam", steam ? "1" : "0"},
        {"netinfo.tjc", "0"},
        {"result", "ok"},
    };
}
