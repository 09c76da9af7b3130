/*
 * Draws bytes from the crypto provider and derives the other values from them. GenRandom feeds
 * RandomFloat and GenerateToken, and RandomFloat feeds the integer and range draws. RandomNormal
 * instead prefers the environment's source and falls back to this object when there is none.
 */
#include "Utils/CKyrCryptRandom.h"

#include <cmath>
#include <cstdint>

#include "Platform/KyrLastError.h"
#include "Utils/IKyrLog.h"

CKyrCryptRandom::CKyrCryptRandom() { (void)m_provider.Acquire(false); }

bool CKyrCryptRandom::GenRandom(unsigned char* buffer, int size)
{
    if (size < 0 || !KyrCryptGenRandom(m_provider.GetHandle(), static_cast<DWORD>(size < 0 ? 0 : size), buffer)) {
        DWORD error = size < 0 ? DWORD(ERROR_INVALID_PARAMETER) : KyrGetLastError();
        KYR_LOG(KYR_LOG_ERROR, "CryptGenRandom() has failed, error: %i", static_cast<int>(error));
        // Set again after logging, so the caller still finds the draw's error if the log call
        // changed it.
        KyrSetLastError(error);
        return false;
    }
    return true;
}

int CKyrCryptRandom::RandomInt(int min, int max)
{
    // The span in 64 bits: the full int range does not overflow.
    int64_t span = int64_t(max) - int64_t(min) + 1;
    // For 1 to 6 the span is 6: a draw of 0.5 gives 1 + 3 = 4. A draw of exactly 1.0 gives 7,
    // which the next line brings back to 6.
    int64_t value = int64_t(min) + static_cast<int64_t>(static_cast<double>(RandomFloat()) * static_cast<double>(span));
    return value >= max ? max : static_cast<int>(value);
}

float CKyrCryptRandom::RandomFloat()
{
    unsigned char bytes[8];
    if (!GenRandom(bytes, sizeof(bytes)))
        return 0.0f;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    // The factor is 2 to the power of -64. Rounding to float can turn the largest values into
    // exactly 1.0.
    return static_cast<float>(static_cast<double>(value) * 5.421010862427522e-20);
}

float CKyrCryptRandom::RandomFloatRange(float min, float max) { return min + RandomFloat() * (max - min); }

float CKyrCryptRandom::RandomNormal(float mean, float min, float max)
{
    IKyrEnv* env = KyrEnv();
    IKyrRandom* source = env != nullptr && env->GetRandom() != nullptr ? env->GetRandom() : this;
    for (int draw = 0; draw < MAX_NORMAL_DRAWS; ++draw) {
        float u = source->RandomFloatRange(-1.0f, 1.0f);
        float v = source->RandomFloatRange(-1.0f, 1.0f);
        float s = u * u + v * v;
        // Only points inside the unit circle count, and s = 0 would break the logarithm and the
        // division. A source that keeps returning -1 gives s = 2, so it is refused until the draws
        // run out.
        if (s == 0.0f || s > 1.0f)
            continue;
        float x = mean + u * std::sqrt(-2.0f * std::log(s) / s);
        if (x < min || x > max)
            continue;
        return x;
    }
    KYR_LOG(KYR_LOG_WARNING, "RandomNormal() gave up after %i draws, mean: %f, min: %f, max: %f", MAX_NORMAL_DRAWS,
            static_cast<double>(mean), static_cast<double>(min), static_cast<double>(max));
    return std::fmin(std::fmax(mean, min), max);
}

bool CKyrCryptRandom::GenerateToken(std::wstring& token)
{
    if (token.size() < static_cast<size_t>(TOKEN_SIZE))
        return false;
    unsigned char bytes[TOKEN_SIZE];
    if (!GenRandom(bytes, TOKEN_SIZE))
        return false;
    for (int i = 0; i < TOKEN_SIZE; ++i) {
        // The byte widened as a signed value and read back unsigned, as the token format has it.
        uint32_t widened = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
        // Byte 0x80 widens to 0xFFFFFF80, whose remainder by 25 is 18, hence 'S'; taken as plain
        // 128 it would give 'D'.
        token[static_cast<size_t>(i)] = static_cast<wchar_t>(L'A' + widened % 25);
    }
    return true;
}
