#pragma once
// SKyrDateTime: a calendar date and time in the layout of a database timestamp (16 bytes, no
// padding, so comparing the fields compares every byte). 9 bytes in serialized form (CKyrSerializer).
// A plain value; any thread may use its own copy.

#include <cstdint>

struct SKyrDateTime
{
    int16_t year = 0;
    uint16_t month = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint32_t fraction = 0; // milliseconds, 0-999

    bool operator==(const SKyrDateTime& other) const = default;
};

static_assert(sizeof(SKyrDateTime) == 16, "SKyrDateTime keeps the 16-byte timestamp layout");
