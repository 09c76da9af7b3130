#pragma once
// The RPC call header: interface class and procedure packed into 1 to 4 bytes, least significant
// first, as (procedure << class width) | class. The class takes 6 or 7 bits (both ends must agree; a
// sender gets the width from its interface, a receiver from its container's settings); the procedure
// takes the width its class has in the generated table, 0 for a class with a single procedure.
//
// Also the one-byte key of the optional per-call XOR scrambling: the same key on both ends scrambles
// and unscrambles a call (the writer's XorData, the reader's XorDecodeBlock).
//
// Pure functions; any thread.

#include <cstdint>

#include "Utils/Serializers/CKyrSerializer.h"

struct SKyrRpcCallHeader
{
    // 6-bit class ids instead of 7-bit ones; not on the wire.
    bool m_shortClassId = false;
    int m_classId = -1;
    int m_proc = -1;
};

// Bits of the procedure id of a class (0-75), -1 for an unknown class.
int KyrGetRpcProcBits(int classId);

// Reads or writes the header by the serializer's direction, one byte at a time. Reading refuses an
// unknown class ("Class is unknown, classId: %i"); writing refuses ids that do not fit (KyrAssert).
bool KyrSerializeRpcCallHeader(SKyrRpcCallHeader& header, CKyrSerializer& serializer);

// The XOR key of one call: the eight bytes of the call counter and the four bytes of the node address
// folded into one.
uint8_t KyrRpcCallXorKey(uint64_t callCounter, int32_t dns);
