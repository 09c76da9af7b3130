#pragma once
// The size of a Data call on the wire (the update server's to a launcher, or one launcher's to
// another): what decides whether a unit, or a whole block, can pass one frame of a connection. The
// sender and the receiver of a block between launchers decide with the same function.

#include <cstdint>

// What a Data call adds to the bytes of its units: the frame's addresses, the call's header and the
// unit count; and what each unit adds: the block's hash with its count, the unit's index and its
// byte count. Upper bounds of the packed forms.
constexpr int64_t KYR_DATA_CALL_OWN_BYTES = 32;
constexpr int64_t KYR_DATA_CALL_UNIT_BYTES = 32;

// The most bytes a Data call that carries dataBytes in numUnits units takes in a frame.
constexpr int64_t KyrUpdDataCallBytes(int64_t dataBytes, int64_t numUnits)
{
    return KYR_DATA_CALL_OWN_BYTES + numUnits * KYR_DATA_CALL_UNIT_BYTES + dataBytes;
}

// Whether a block of blockBytes, cut into units of unitSize bytes (the last one shorter), travels in
// one Data call within frameLimit bytes. A unit size of 0 or less counts the block as one unit.
inline bool KyrUpdBlockFitsFrame(int64_t blockBytes, int unitSize, int frameLimit)
{
    const int64_t units = unitSize > 0 ? (blockBytes + unitSize - 1) / unitSize : 1;
    return KyrUpdDataCallBytes(blockBytes, units < 1 ? 1 : units) <= frameLimit;
}
