#pragma once
// SKyrDateTime: a calendar date and time; 9 bytes in serialized form.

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
