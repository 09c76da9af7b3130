#include "Platform/KyrXmlBounds.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[at] (1 for ASCII), 0 when it is broken.
size_t SequenceLength(const std::string& text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!IsContinuation(static_cast<unsigned char>(text[at + i])))
            return 0;
    }
    return length;
}

void RepairUtf8(std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = SequenceLength(text, at);
        if (length == 0) {
            text[at++] = '?';
            continue;
        }
        at += length;
    }
}

bool StartsWith(const std::string& text, size_t at, const char* prefix)
{
    return text.compare(at, strlen(prefix), prefix) == 0;
}

// Follows the markup; the deepest nesting (counting stops above maxDepth), or -1 when the markup
// cannot be followed.
int DeepestNesting(const std::string& text, size_t end, int maxDepth)
{
    int depth = 0;
    int deepest = 0;
    size_t at = 0;
    while (at < end) {
        if (text[at] != '<') {
            ++at;
            continue;
        }
        if (StartsWith(text, at, "<!--") || StartsWith(text, at, "<![CDATA[")) {
            const bool comment = text[at + 2] == '-';
            const size_t close = text.find(comment ? "-->" : "]]>", at + (comment ? 4 : 9));
            if (close == std::string::npos || close + 3 > end)
                return deepest; // the parser takes the rest as part of it too
            at = close + 3;
            continue;
        }
        // A tag (start, end or empty), a declaration or other "<!"/"<?" markup: to its '>', with
        // quoted values passed over. A '<' before that '>' is where a look by bytes and the parser
        // could part ways.
        size_t scan = at + 1;
        char quote = 0;
        for (; scan < end; ++scan) {
            const char c = text[scan];
            if (c == '<')
                return -1;
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (scan >= end)
            return deepest; // a tag cut off at the end holds no further markup
        const char kind = text[at + 1];
        if (kind == '/') {
            if (depth > 0)
                --depth;
        } else if (kind != '!' && kind != '?' && text[scan - 1] != '/') {
            if (++depth > deepest)
                deepest = depth;
            if (deepest > maxDepth)
                return deepest;
        }
        at = scan + 1;
    }
    return deepest;
}

} // namespace

int KyrXmlPrepare(std::string& text, size_t maxSize, int maxDepth)
{
    if (text.size() > maxSize)
        return KYR_XML_TOO_LARGE;
    RepairUtf8(text);
    const size_t end = std::min(text.size(), strlen(text.c_str()));
    const int deepest = DeepestNesting(text, end, maxDepth);
    if (deepest < 0)
        return KYR_XML_UNCLEAR;
    return deepest > maxDepth ? KYR_XML_TOO_DEEP : KYR_XML_OK;
}

const char* KyrXmlBoundsText(int result)
{
    switch (result) {
    case KYR_XML_OK: return "within bounds";
    case KYR_XML_TOO_LARGE: return "too large";
    case KYR_XML_TOO_DEEP: return "nested too deep";
    default: return "markup that cannot be followed";
    }
}
