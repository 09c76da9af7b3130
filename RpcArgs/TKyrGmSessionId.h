#pragma once
// TKyrGmSessionId: the game-master session identifier, a signed 64-bit integer; reflected members of
// this type are handled exactly like TKyrDbId members. A plain value.

#include <cstdint>

typedef int64_t TKyrGmSessionId;
