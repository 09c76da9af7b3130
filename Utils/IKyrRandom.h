#pragma once
// IKyrRandom: the process's random source, handed out by IKyrEnv::GetRandom.
// Implementations are safe to call from any thread.

#include <string>

#include "Utils/CKyrRefTarget.h"

struct IKyrRandom : public CKyrRefTarget
{
    // Length of a token in characters.
    static const int TOKEN_SIZE = 20;

    virtual bool GenRandom(unsigned char* buffer, int size) = 0;
    // A value in [min, max].
    virtual int RandomInt(int min, int max) = 0;
    // A value in [0, 1].
    virtual float RandomFloat() = 0;
    virtual float RandomFloatRange(float min, float max) = 0;
    // mean plus a standard normal draw, drawn again until it lies within [min, max].
    virtual float RandomNormal(float mean, float min, float max) = 0;
    virtual bool GenerateToken(std::wstring& token) = 0;
};
