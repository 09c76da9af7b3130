#pragma once
// IKyrUcSteamClient: the client object of the Steam wrapper library ("./KyrSteamWrapper.so",
// outside this program), which its export "KyrGetSteamClient" returns. The launcher calls three of
// its virtual operations: the first (initialise), the second (start) and the seventh (the login
// token); the other slots are the library's own and are never called. The library owns the object
// for the life of the process.

#include <cstdint>

struct IKyrEnv;

struct IKyrUcSteamClient
{
    // True when the client could be set up; version is 1.
    virtual bool Init(int version, uint32_t appId, IKyrEnv* env) = 0;
    virtual void Start() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;
    // The token the login page is given (narrow text owned by the client).
    virtual const char* GetToken() = 0;

protected:
    ~IKyrUcSteamClient() = default;
};

// The library's export.
typedef IKyrUcSteamClient* (*FKyrGetSteamClient)();
