#pragma once
// OVERLAPPED: the record that names one overlapped operation, as Win32 shapes it. The caller owns it
// and keeps it (and the buffers of the operation) alive until the operation has completed; the
// layer that runs the operation signals hEvent at completion. The layer keeps its own completion
// state, so the fields other than hEvent are reserved and never written by it.

#include <cstdint>

#include "Platform/KyrWinTypes.h"

struct OVERLAPPED
{
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
