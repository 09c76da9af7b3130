#pragma once
// Helpers of the crypto tests: hex text and the log text of CryptoAPI error codes.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"

inline std::string ToHex(const void* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<char>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// An error code as the log lines print it ("%i").
inline std::string ErrorText(DWORD code) { return std::to_string(static_cast<int>(code)); }
