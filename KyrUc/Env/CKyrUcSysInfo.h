#pragma once
// CKyrUcSysInfo: what the launcher reports about the player's computer and the last game session,
// in the update protocol's record, plus whether it has been collected. The environment owns one;
// its quality and last-resolution fields are filled from the user options during the
// environment's initialisation. Collect fills the rest once per process: the game history the
// game left (then marked read), the operating system, processors, video adapter and memory; a
// source that cannot be read leaves its fields at zero or empty. GUI thread only.

#include "RpcArgs/CKyrRpcArgsUpdate.h"

class CKyrUcSysInfo : public CKyrRpcArgs::CUsUserSysInfo
{
public:
    // The first call collects; later calls change nothing.
    void Collect();

    // The steps of Collect.
    void CollectOs();
    void CollectProcessor();
    void CollectVideo();
    void CollectMemory();

    bool m_collected = false;
};
