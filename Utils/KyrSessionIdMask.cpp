#include "Utils/KyrSessionIdMask.h"

#include <algorithm>

std::string KyrMaskSessionId(int64_t sessionId)
{
    if (sessionId == 0)
        return "0";
    // The magnitude as an unsigned value: the most negative id has no positive counterpart.
    const uint64_t magnitude =
        sessionId < 0 ? 0 - static_cast<uint64_t>(sessionId) : static_cast<uint64_t>(sessionId);
    const std::string digits = std::to_string(magnitude);
    const size_t shown = std::min<size_t>(4, digits.size() / 2);
    return "***" + digits.substr(digits.size() - shown);
}
