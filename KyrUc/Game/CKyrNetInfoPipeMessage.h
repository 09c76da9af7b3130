#pragma once
// CKyrNetInfoPipeMessage: the game client's network information as it travels on
// "\\.\pipe\KyrPipeNetInfo": exactly 301 bytes, little-endian, packed, zero-filled at construction.
//
//   0 session id (8)
//   8 RC port (4)    12 RC host length (4)    16 RC host (64)
//   80 SS port (4)   84 SS host length (4)    88 SS host (64)
//   152 CS port (4)  156 CS host length (4)   160 CS host (64)
//   224 login type (4)   228 region length (4)   232 region (64)
//   296 Steam flag (1)   297 TJC port (4, unaligned, always 0)
//
// A host or the region holds at most 63 bytes, so a zero byte always follows it; a longer one
// leaves its field empty (length 0) and is logged. Every field is written byte by byte.
// A value object of one thread.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t KYR_NI_PIPE_MSG_SIZE = 301;
constexpr int KYR_NI_PIPE_MAX_DATA_SIZE = 64;

class CKyrNetInfoPipeMessage
{
public:
    enum : size_t {
        OFF_SESSION_ID = 0,
        OFF_RC = 8,
        OFF_SS = 80,
        OFF_CS = 152,
        OFF_LOGIN_TYPE = 224,
        OFF_REGION_LENGTH = 228,
        OFF_REGION = 232,
        OFF_STEAM = 296,
        OFF_TJC_PORT = 297,
    };

    CKyrNetInfoPipeMessage();

    void SetSessionId(int64_t sessionId);
    void SetRC(const std::string& host, int port);
    void SetSS(const std::string& host, int port);
    void SetCS(const std::string& host, int port);
    void SetLoginType(int loginType);
    void SetRegion(const std::string& region);
    void SetSteam(bool steam);
    void SetTjcPort(int port);
    // Logs the prefix and the three endpoints with the TJC port (level 0).
    void Log(const char* prefix) const;

    const unsigned char* GetBytes() const { return m_bytes; }

private:
    // An endpoint block at offset: port, host length, host; false (nothing but the port written)
    // when the host does not fit.
    bool SetEndpoint(size_t offset, const std::string& host, int port);
    bool SetText(size_t lengthOffset, const std::string& text);
    void PutLe(size_t offset, uint64_t value, size_t size);
    // The host at an endpoint block, by its length.
    std::string GetText(size_t lengthOffset) const;
    int GetInt32(size_t offset) const;

    unsigned char m_bytes[KYR_NI_PIPE_MSG_SIZE];
};
