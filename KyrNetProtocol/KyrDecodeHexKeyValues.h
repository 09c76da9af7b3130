#pragma once
// The reply field parser: the result of a login arrives as one hexadecimal text; decoded, it is a
// narrow text of seven positional fields, each terminated by '&', converted to the type of its
// place. Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// The decoded login reply, fields in the order of the reply text. Which of the byte fields carries
// which key is the login page's business; the launcher's login handling reads them.
struct SKyrLoginReply
{
    int32_t m_status = 0;
    int64_t m_sessionId = 0;
    std::string m_host;
    int32_t m_port = 0;
    // The port field as the reply gives it (m_port holds it read as a number, held to the int range),
    // for a refusal that names what the reply said.
    std::string m_portText;
    std::vector<unsigned char> m_publicKey;
    std::vector<unsigned char> m_iv;
    std::vector<unsigned char> m_key;
};

// How one field converts: 0 int32, 1 int64, 2 narrow text (copied), 3 wide text (current locale),
// 4 bytes from hexadecimal digits.
enum EKyrReplyFieldKind : int {
    KYR_REPLY_FIELD_INT = 0,
    KYR_REPLY_FIELD_INT64 = 1,
    KYR_REPLY_FIELD_TEXT = 2,
    KYR_REPLY_FIELD_WTEXT = 3,
    KYR_REPLY_FIELD_BYTES = 4,
};

// Decodes the hexadecimal text to bytes, takes them as narrow text and parses the fields; true when
// the text parsed.
bool KyrDecodeHexKeyValues(const std::string& hexText, SKyrLoginReply& reply);

// Parses the fields of the decoded text: the index of the last '&' used, 0 when the text does not
// parse (every field, the seventh too, must end with '&'). Only a status of 0 or 5 goes on to the
// other fields; any other ends the parse successfully with only the status filled. A field that
// does not convert gives 0 (logged) and the parse goes on.
size_t KyrParseReplyFields(const std::string& text, SKyrLoginReply& reply);

// Where one field goes; the alternative must be the kind's type.
using TKyrReplyFieldTarget =
    std::variant<int32_t*, int64_t*, std::string*, std::wstring*, std::vector<unsigned char>*>;

// Converts one field. False for an unknown kind, or a target that is not of the kind's type.
bool KyrParseReplyField(TKyrReplyFieldTarget target, const std::string& text, int kind);
