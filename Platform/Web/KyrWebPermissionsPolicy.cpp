#include "Platform/Web/KyrWebPermissionsPolicy.h"

#include <cstdint>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace KyrWeb {

namespace {

bool IsLcAlpha(char c)
{
    return c >= 'a' && c <= 'z';
}

bool IsAlpha(char c)
{
    return IsLcAlpha(c) || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsKeyChar(char c)
{
    return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*';
}

// tchar of HTTP, ':' and '/'.
bool IsTokenChar(char c)
{
    if (IsAlpha(c) || IsDigit(c))
        return true;
    for (const char* p = "!#$%&'*+-.^_`|~:/"; *p != '\0'; ++p) {
        if (c == *p)
            return true;
    }
    return false;
}

// The value of a base64 digit, -1 for any other character.
int Base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (IsDigit(c))
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The members of a dictionary, or the parameters of an item, each as its key and the canonical text
// that follows the key. Kept in the order of their first appearance: a repeated key takes its later
// value in its earlier place, as the reader of structured fields does. The index keeps a long hostile
// list of keys linear.
class CMembers
{
public:
    void Set(std::string key, std::string text)
    {
        const auto [at, added] = m_index.emplace(key, m_list.size());
        if (added)
            m_list.emplace_back(std::move(key), std::move(text));
        else
            m_list[at->second].second = std::move(text);
    }
    const std::vector<std::pair<std::string, std::string>>& List() const { return m_list; }

private:
    std::vector<std::pair<std::string, std::string>> m_list;
    std::unordered_map<std::string, size_t> m_index;
};

// Reads a dictionary by the parsing algorithms of structured fields, writing each piece canonically
// as it goes. Every rule is fixed in depth (a dictionary of items or inner lists of items, each with
// parameters of bare items), so the calls never nest deeper than that, and every character is looked
// at a bounded number of times. A failed read leaves Position() at the byte that broke it.
class CReader
{
public:
    explicit CReader(std::string_view text) : m_text(text) {}

    size_t Position() const { return m_pos; }

    bool ReadDictionary(CMembers& members)
    {
        SkipSp();
        while (!AtEnd()) {
            std::string key;
            if (!ReadKey(key))
                return false;
            std::string text;
            if (Peek() == '=') {
                ++m_pos;
                if (!ReadMemberValue(text))
                    return false;
            } else if (!ReadParameters(text)) { // a key alone is Boolean true
                return false;
            }
            members.Set(std::move(key), std::move(text));
            SkipOws();
            if (AtEnd())
                return true;
            if (Peek() != ',')
                return false;
            ++m_pos;
            SkipOws();
            if (AtEnd()) // a trailing comma
                return false;
        }
        return true;
    }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    // The next character; '\0' at the end, which no rule accepts (nor a NUL in the text).
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    void SkipSp()
    {
        while (Peek() == ' ')
            ++m_pos;
    }
    void SkipOws()
    {
        while (Peek() == ' ' || Peek() == '\t')
            ++m_pos;
    }

    bool ReadKey(std::string& key)
    {
        if (!IsLcAlpha(Peek()) && Peek() != '*')
            return false;
        const size_t start = m_pos;
        while (IsKeyChar(Peek()))
            ++m_pos;
        key.assign(m_text.substr(start, m_pos - start));
        return true;
    }

    // What follows a member's '=': an inner list or an item, with parameters. An item that is Boolean
    // true is written as its parameters alone (the key then stands for it).
    bool ReadMemberValue(std::string& text)
    {
        if (Peek() == '(') {
            std::string list;
            if (!ReadInnerList(list))
                return false;
            text = "=" + list;
            return true;
        }
        bool isTrue = false;
        std::string bare, parameters;
        if (!ReadBareItem(bare, isTrue) || !ReadParameters(parameters))
            return false;
        text = isTrue ? parameters : "=" + bare + parameters;
        return true;
    }

    bool ReadParameters(std::string& text)
    {
        CMembers parameters;
        while (Peek() == ';') {
            ++m_pos;
            SkipSp();
            std::string key;
            if (!ReadKey(key))
                return false;
            std::string value;
            if (Peek() == '=') {
                ++m_pos;
                bool isTrue = false;
                std::string bare;
                if (!ReadBareItem(bare, isTrue))
                    return false;
                if (!isTrue)
                    value = "=" + bare;
            }
            parameters.Set(std::move(key), std::move(value));
        }
        text.clear();
        for (const auto& [key, value] : parameters.List())
            text += ";" + key + value;
        return true;
    }

    bool ReadInnerList(std::string& text)
    {
        ++m_pos; // '('
        text = "(";
        bool first = true;
        while (!AtEnd()) {
            SkipSp();
            if (Peek() == ')') {
                ++m_pos;
                std::string parameters;
                if (!ReadParameters(parameters))
                    return false;
                text += ")" + parameters;
                return true;
            }
            bool isTrue = false;
            std::string bare, parameters;
            if (!ReadBareItem(bare, isTrue) || !ReadParameters(parameters))
                return false;
            if (!first)
                text += ' ';
            text += bare + parameters;
            first = false;
            if (Peek() != ' ' && Peek() != ')')
                return false;
        }
        return false; // no ')'
    }

    // Dates ('@') and display strings ('%') of the newer grammar fail here: the browser's reader
    // may not take them, and a policy that fails leaves the imposed member alone, the safe side.
    bool ReadBareItem(std::string& text, bool& isTrue)
    {
        isTrue = false;
        const char c = Peek();
        if (c == '-' || IsDigit(c))
            return ReadNumber(text);
        if (c == '"')
            return ReadString(text);
        if (IsAlpha(c) || c == '*') {
            const size_t start = m_pos;
            while (IsTokenChar(Peek()))
                ++m_pos;
            text.assign(m_text.substr(start, m_pos - start));
            return true;
        }
        if (c == ':')
            return ReadBytes(text);
        if (c == '?') {
            ++m_pos;
            if (Peek() != '0' && Peek() != '1')
                return false;
            isTrue = Peek() == '1';
            text = isTrue ? "?1" : "?0";
            ++m_pos;
            return true;
        }
        return false;
    }

    // An integer of up to 15 digits or a decimal of up to 12 digits, '.', and 1 to 3 digits. Written
    // without leading zeros, the decimal without trailing ones (one digit kept), zero without '-'.
    bool ReadNumber(std::string& text)
    {
        const bool negative = Peek() == '-';
        if (negative)
            ++m_pos;
        if (!IsDigit(Peek()))
            return false;
        int64_t whole = 0, fraction = 0;
        size_t length = 0, fractionDigits = 0; // length counts the '.' as the algorithm does
        bool decimal = false;
        for (;; ++m_pos) {
            const char c = Peek();
            if (IsDigit(c)) {
                if ((decimal ? length + 1 > 16 : length + 1 > 15) || (decimal && fractionDigits == 3))
                    return false;
                if (decimal) {
                    fraction = fraction * 10 + (c - '0');
                    ++fractionDigits;
                } else {
                    whole = whole * 10 + (c - '0');
                }
                ++length;
            } else if (c == '.' && !decimal) {
                if (length > 12)
                    return false;
                decimal = true;
                ++length;
            } else {
                break;
            }
        }
        if (decimal && fractionDigits == 0) // ends with '.'
            return false;
        const bool minus = negative && (whole != 0 || fraction != 0);
        text = (minus ? "-" : "") + std::to_string(whole);
        if (!decimal)
            return true;
        for (; fractionDigits < 3; ++fractionDigits)
            fraction *= 10;
        std::string digits = {static_cast<char>('0' + fraction / 100), static_cast<char>('0' + fraction / 10 % 10),
                              static_cast<char>('0' + fraction % 10)};
        while (digits.size() > 1 && digits.back() == '0')
            digits.pop_back();
        text += "." + digits;
        return true;
    }

    bool ReadString(std::string& text)
    {
        ++m_pos; // '"'
        text = "\"";
        for (; !AtEnd(); ++m_pos) {
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                text += '"';
                return true;
            }
            if (c == '\\') {
                ++m_pos;
                if (Peek() != '"' && Peek() != '\\')
                    return false;
                text += '\\';
                text += m_text[m_pos];
            } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
                return false;
            } else {
                text += c;
            }
        }
        return false; // no closing quote
    }

    // Base64 between colons. Padding may be left out (readers are asked to accept that) but, where
    // present, must complete the last group, and the bits a short group leaves over must be zero: a
    // decoder may reject either, so neither is taken. Written with the padding.
    bool ReadBytes(std::string& text)
    {
        ++m_pos; // ':'
        const size_t start = m_pos;
        const size_t end = m_text.find(':', start);
        if (end == std::string_view::npos) {
            m_pos = m_text.size();
            return false;
        }
        size_t data = 0;
        int last = 0;
        for (; m_pos < end && Base64Digit(m_text[m_pos]) >= 0; ++m_pos, ++data)
            last = Base64Digit(m_text[m_pos]);
        size_t padding = 0;
        for (; m_pos < end && m_text[m_pos] == '=' && padding < 2; ++m_pos)
            ++padding;
        if (m_pos != end)
            return false;
        const size_t rest = data % 4;
        if (rest == 1 || (padding > 0 && rest + padding != 4))
            return false;
        if ((rest == 2 && (last & 0xf) != 0) || (rest == 3 && (last & 0x3) != 0)) {
            m_pos = start + data - 1;
            return false;
        }
        text = ":";
        text.append(m_text.substr(start, data));
        text.append(rest == 0 ? 0 : 4 - rest, '=');
        text += ':';
        m_pos = end + 1;
        return true;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace

SKyrWebPolicyHeader KyrWebImposePolicy(const std::vector<std::string>& siteValues, const std::string& feature,
                                       const std::string& allowlist)
{
    SKyrWebPolicyHeader result;
    try {
        // The imposed member is read like the site's, so that it is written canonically too.
        CMembers imposed;
        const std::string imposedText = feature + "=" + allowlist;
        if (!CReader(imposedText).ReadDictionary(imposed) || imposed.List().size() != 1 ||
            imposed.List()[0].first != feature) {
            result.m_dropped = "the imposed member does not parse";
            return result;
        }
        const std::string member = imposed.List()[0].first + imposed.List()[0].second;
        result.m_value = member;

        size_t size = 0;
        for (size_t i = 0; i < siteValues.size(); ++i)
            size += (i == 0 ? 0 : 2) + siteValues[i].size();
        if (size > KYR_WEB_POLICY_MAX_SIZE) {
            result.m_dropped = "longer than 16 KiB";
            return result;
        }
        std::string joined;
        joined.reserve(size);
        for (size_t i = 0; i < siteValues.size(); ++i) {
            if (i > 0)
                joined += ", ";
            joined += siteValues[i];
        }

        CMembers site;
        CReader reader(joined);
        if (!reader.ReadDictionary(site)) {
            result.m_dropped = "does not parse as a dictionary at byte " + std::to_string(reader.Position());
            return result;
        }
        std::string value;
        size_t kept = 0;
        for (const auto& [key, text] : site.List()) {
            if (key == feature)
                continue;
            value += key + text + ", ";
            ++kept;
        }
        if (kept > KYR_WEB_POLICY_MAX_MEMBERS) {
            result.m_dropped = "more than 256 members";
            return result;
        }
        value += member;
        // Canonical writing may lengthen the site's text a little (a space after each comma, padding).
        if (value.size() > KYR_WEB_POLICY_MAX_SIZE) {
            result.m_dropped = "longer than 16 KiB once re-written";
            return result;
        }
        result.m_value = std::move(value);
    } catch (const std::bad_alloc&) {
        result.m_dropped = "out of memory"; // m_value is the imposed member alone, or empty
    }
    return result;
}

} // namespace KyrWeb
