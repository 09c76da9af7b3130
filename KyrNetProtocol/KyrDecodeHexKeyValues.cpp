/*
 * Turns a login reply, given as hexadecimal digits, into typed fields. The digits become text, the
 * text is cut at each '&', and each piece is converted by its kind number and stored through a
 * typed pointer into the caller's reply. The first field decides whether the other six are read.
 * Values are stored as they are met, so a parse that fails part way leaves the earlier fields
 * filled.
 */
#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"

#include "Utils/CKyrStrConversion.h"

namespace {

template <class T> T* TargetAs(TKyrReplyFieldTarget& target)
{
    // Null both when the variant holds another alternative and when it holds a null pointer of the
    // right type, so one test in the caller covers both.
    T** slot = std::get_if<T*>(&target);
    return slot != nullptr ? *slot : nullptr;
}

} // namespace

bool KyrParseReplyField(TKyrReplyFieldTarget target, const std::string& text, int kind)
{
    switch (kind) {
    case KYR_REPLY_FIELD_INT:
        if (int32_t* value = TargetAs<int32_t>(target)) {
            *value = CKyrStrConversion::Atoi(text);
            return true;
        }
        return false;
    case KYR_REPLY_FIELD_INT64:
        if (int64_t* value = TargetAs<int64_t>(target)) {
            *value = CKyrStrConversion::Atoi64(text);
            return true;
        }
        return false;
    case KYR_REPLY_FIELD_TEXT:
        if (std::string* value = TargetAs<std::string>(target)) {
            *value = text;
            return true;
        }
        return false;
    case KYR_REPLY_FIELD_WTEXT:
        if (std::wstring* value = TargetAs<std::wstring>(target)) {
            *value = CKyrStrConversion::StrToWide(text);
            return true;
        }
        return false;
    case KYR_REPLY_FIELD_BYTES:
        if (std::vector<unsigned char>* value = TargetAs<std::vector<unsigned char>>(target)) {
            *value = CKyrStrConversion::HexToBin(text);
            return true;
        }
        return false;
    default:
        return false;
    }
}

size_t KyrParseReplyFields(const std::string& text, SKyrLoginReply& reply)
{
    size_t separator = text.find('&');
    if (separator == std::string::npos || separator == 0)
        return 0;
    KyrParseReplyField(&reply.m_status, text.substr(0, separator), KYR_REPLY_FIELD_INT);
    // The separator cannot be 0 here, so returning it means success: "3&" gives 1 with only the
    // status set.
    if (reply.m_status != 0 && reply.m_status != 5)
        return separator;

    struct SField
    {
        TKyrReplyFieldTarget target;
        int kind;
    };
    // The order here is the order in the text. "0&77&h&80&&&&" gives session id 77, host h and
    // port 80, converts three empty byte fields, and returns 12, the index of the last '&'.
    const SField fields[] = {
        {&reply.m_sessionId, KYR_REPLY_FIELD_INT64}, {&reply.m_host, KYR_REPLY_FIELD_TEXT},
        {&reply.m_port, KYR_REPLY_FIELD_INT},        {&reply.m_publicKey, KYR_REPLY_FIELD_BYTES},
        {&reply.m_iv, KYR_REPLY_FIELD_BYTES},        {&reply.m_key, KYR_REPLY_FIELD_BYTES},
    };
    for (const SField& field : fields) {
        size_t next = text.find('&', separator + 1);
        if (next == std::string::npos)
            return 0;
        const std::string value = text.substr(separator + 1, next - separator - 1);
        KyrParseReplyField(field.target, value, field.kind);
        // Variants are equal only with the same alternative and the same pointer, so this matches
        // the port alone.
        if (field.target == TKyrReplyFieldTarget(&reply.m_port))
            reply.m_portText = value;
        separator = next;
    }
    return separator;
}

bool KyrDecodeHexKeyValues(const std::string& hexText, SKyrLoginReply& reply)
{
    std::vector<unsigned char> bytes = CKyrStrConversion::HexToBin(hexText);
    std::string text(bytes.begin(), bytes.end());
    return KyrParseReplyFields(text, reply) != 0;
}
