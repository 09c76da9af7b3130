/*
 * Builds the network information message in place in one fixed byte buffer, with numbers in
 * little-endian order whatever the host's own order is. A text field is a 4-byte length followed
 * by a fixed-size area, and a server is a 4-byte port followed by such a field. The setters write
 * through PutLe and SetText; Log reads the values back from the same bytes, so it shows what is
 * really in the message.
 */
#include "KyrUc/Game/CKyrNetInfoPipeMessage.h"

#include <cstring>

#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

// Fields that are never set read as 0 or as empty text.
CKyrNetInfoPipeMessage::CKyrNetInfoPipeMessage() { memset(m_bytes, 0, sizeof(m_bytes)); }

void CKyrNetInfoPipeMessage::PutLe(size_t offset, uint64_t value, size_t size)
{
    // The lowest byte goes first: port 443 (0x01BB) in 4 bytes becomes BB 01 00 00.
    for (size_t i = 0; i < size; ++i)
        m_bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

int CKyrNetInfoPipeMessage::GetInt32(size_t offset) const
{
    // Assembled unsigned and cast at the end, so a top byte of 0x80 or more is not shifted into a
    // sign bit.
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(m_bytes[offset + i]) << (8 * i);
    return static_cast<int>(value);
}

bool CKyrNetInfoPipeMessage::SetText(size_t lengthOffset, const std::string& text)
{
    // The field is cleared first, so a shorter text never leaves bytes of an earlier one behind.
    memset(m_bytes + lengthOffset, 0, 4 + KYR_NI_PIPE_MAX_DATA_SIZE);
    // A text of exactly the maximum size is refused too, so at least one zero byte always follows
    // the text in its area. The stored length does not count that zero.
    if (text.size() >= static_cast<size_t>(KYR_NI_PIPE_MAX_DATA_SIZE))
        return false;
    PutLe(lengthOffset, text.size(), 4);
    if (!text.empty())
        memcpy(m_bytes + lengthOffset + 4, text.data(), text.size());
    return true;
}

std::string CKyrNetInfoPipeMessage::GetText(size_t lengthOffset) const
{
    const int length = GetInt32(lengthOffset);
    // A length outside the range SetText writes, negative ones included, reads as empty text
    // instead of running past the field.
    if (length <= 0 || length >= KYR_NI_PIPE_MAX_DATA_SIZE)
        return std::string();
    return std::string(reinterpret_cast<const char*>(m_bytes + lengthOffset + 4), static_cast<size_t>(length));
}

bool CKyrNetInfoPipeMessage::SetEndpoint(size_t offset, const std::string& host, int port)
{
    // The port is written even when the host is then refused, which leaves the new port beside an
    // empty host. The callers only log that failure.
    PutLe(offset, static_cast<uint32_t>(port), 4);
    return SetText(offset + 4, host);
}

void CKyrNetInfoPipeMessage::SetSessionId(int64_t sessionId)
{
    PutLe(OFF_SESSION_ID, static_cast<uint64_t>(sessionId), 8);
}

void CKyrNetInfoPipeMessage::SetRC(const std::string& host, int port)
{
    if (!SetEndpoint(OFF_RC, host, port))
        KYR_LOG(KYR_LOG_ERROR, "CKyrNetInfoPipeMessage::SetRC Host Length > KYR_NI_PIPE_MAX_DATA_SIZE ");
}

void CKyrNetInfoPipeMessage::SetSS(const std::string& host, int port)
{
    if (!SetEndpoint(OFF_SS, host, port))
        KYR_LOG(KYR_LOG_ERROR, "CKyrNetInfoPipeMessage::SetSS Host Length > KYR_NI_PIPE_MAX_DATA_SIZE ");
}

void CKyrNetInfoPipeMessage::SetCS(const std::string& host, int port)
{
    if (!SetEndpoint(OFF_CS, host, port))
        KYR_LOG(KYR_LOG_ERROR, "CKyrNetInfoPipeMessage::SetCS Host Length > KYR_NI_PIPE_MAX_DATA_SIZE ");
}

void CKyrNetInfoPipeMessage::SetLoginType(int loginType) { PutLe(OFF_LOGIN_TYPE, static_cast<uint32_t>(loginType), 4); }

void CKyrNetInfoPipeMessage::SetRegion(const std::string& region)
{
    if (!SetText(OFF_REGION_LENGTH, region))
        KYR_LOG(KYR_LOG_ERROR, "CKyrNetInfoPipeMessage::SetRegion Region Length > KYR_NI_PIPE_MAX_DATA_SIZE");
}

void CKyrNetInfoPipeMessage::SetSteam(bool steam) { m_bytes[OFF_STEAM] = steam ? 1 : 0; }

void CKyrNetInfoPipeMessage::SetTjcPort(int port) { PutLe(OFF_TJC_PORT, static_cast<uint32_t>(port), 4); }

void CKyrNetInfoPipeMessage::Log(const char* prefix) const
{
    // Adding 4 steps over the port to the host's length field. Session id, login type, region and
    // Steam flag are not part of the line.
    KYR_LOG(KYR_LOG_LINE, "%s Pipe Message RC = %s:%i SS = %s:%i CS = %s:%i TJC port = %i", prefix,
            KyrLogText(GetText(OFF_RC + 4), KYR_LOG_ADDRESS_BYTES).c_str(), GetInt32(OFF_RC),
            KyrLogText(GetText(OFF_SS + 4), KYR_LOG_ADDRESS_BYTES).c_str(), GetInt32(OFF_SS),
            KyrLogText(GetText(OFF_CS + 4), KYR_LOG_ADDRESS_BYTES).c_str(), GetInt32(OFF_CS), GetInt32(OFF_TJC_PORT));
}
