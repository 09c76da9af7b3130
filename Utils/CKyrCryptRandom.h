#pragma once
// CKyrCryptRandom: the process's random source over the crypto provider: bytes, numbers in ranges,
// normally distributed numbers and letter tokens. The application creates one at start-up and hands
// it out through IKyrEnv::GetRandom. Every member may be called from any thread at once (the provider
// gives random bytes to concurrent callers; no other state).

#include <string>

#include "Utils/Crypt/CKyrCrProv.h"
#include "Utils/IKyrRandom.h"

class CKyrCryptRandom : public IKyrRandom
{
public:
    // Draws a normal number at most this many times before giving up on the range.
    static const int MAX_NORMAL_DRAWS = 10000;

    // Acquires the provider; a failure is logged and every later draw fails.
    CKyrCryptRandom();

    bool GenRandom(unsigned char* buffer, int size) override;
    // An integer in [min, max]; max when min > max.
    int RandomInt(int min, int max) override;
    // A float in [0, 1] from 8 random bytes; 0 when no bytes could be drawn.
    float RandomFloat() override;
    float RandomFloatRange(float min, float max) override;
    // mean plus a standard normal number (polar method) drawn through the environment's random
    // source until it lies within [min, max]. After MAX_NORMAL_DRAWS draws (a failing source, min > max,
    // a range that is never hit) it logs and returns the mean clamped to the range.
    float RandomNormal(float mean, float min, float max) override;
    // Overwrites the first TOKEN_SIZE characters of token (which must hold at least that many) with
    // letters 'A' to 'Y'; the rest stays.
    bool GenerateToken(std::wstring& token) override;

private:
    CKyrCrProv m_provider;
};
