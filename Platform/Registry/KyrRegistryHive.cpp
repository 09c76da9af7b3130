#include "Platform/Registry/KyrRegistryHive.h"

#include <cstdio>

#include "Platform/Registry/KyrRegistry.h"
#include "Platform/Registry/KyrRegistryText.h"

namespace {

const char* const kHeader = "KyrRegistry 1";

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

void AppendQuoted(std::string& out, const std::string& text)
{
    out += '"';
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (IsControl(u)) {
            char escape[8];
            snprintf(escape, sizeof(escape), "\\x%02x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(const std::string& line, size_t& pos, std::string& out)
{
    out.clear();
    if (pos >= line.size() || line[pos] != '"')
        return false;
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= line.size())
            return false;
        char escaped = line[pos++];
        if (escaped == '\\' || escaped == '"') {
            out += escaped;
        } else if (escaped == 'x' && pos + 1 < line.size() && HexDigit(line[pos]) >= 0 &&
                   HexDigit(line[pos + 1]) >= 0) {
            out += static_cast<char>(HexDigit(line[pos]) * 16 + HexDigit(line[pos + 1]));
            pos += 2;
        } else {
            return false;
        }
    }
    return false;
}

// "xx,xx,...": two hex digits per byte; an empty list is an empty value.
bool ParseHexList(const std::string& text, std::string& out)
{
    out.clear();
    if (text.empty())
        return true;
    size_t pos = 0;
    for (;;) {
        if (pos + 2 > text.size() || HexDigit(text[pos]) < 0 || HexDigit(text[pos + 1]) < 0)
            return false;
        out += static_cast<char>(HexDigit(text[pos]) * 16 + HexDigit(text[pos + 1]));
        pos += 2;
        if (pos == text.size())
            return true;
        if (text[pos] != ',')
            return false;
        ++pos;
    }
}

void AppendHexList(std::string& out, const std::string& bytes)
{
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(digits, sizeof(digits), i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(bytes[i]));
        out += digits;
    }
}

// A REG_SZ value that reads back exactly from its quoted form: one terminating zero and no other,
// valid UTF-16. Anything else is written as bytes.
bool FitsQuotedForm(const SKyrRegValue& value, std::string& utf8)
{
    if (value.type != REG_SZ || value.bytes.size() < 2 || value.bytes.size() % 2 != 0)
        return false;
    std::u16string units = KyrRegBytesToUnits(value.bytes);
    if (units.back() != 0)
        return false;
    units.pop_back();
    for (char16_t unit : units) {
        if (unit == 0)
            return false;
    }
    utf8 = KyrRegUtf16ToUtf8(units);
    return KyrRegUtf8ToUtf16(utf8.data(), utf8.size()) == units;
}

bool EqualsFolded(const std::string& a, const std::string& b) { return KyrRegFoldName(a) == KyrRegFoldName(b); }

} // namespace

CKyrRegHive::CKyrRegHive(const char* hiveName) : m_hiveName(hiveName) { m_keys[std::string()]; }

bool CKyrRegHive::IsValidComponent(const std::string& component)
{
    if (component.empty())
        return false;
    for (char c : component) {
        if (c == '\\' || IsControl(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string CKyrRegHive::FoldedPath(const std::vector<std::string>& components)
{
    std::string path;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            path += '\\';
        path += KyrRegFoldName(components[i]);
    }
    return path;
}

SKyrRegKeyNode* CKyrRegHive::FindKey(const std::vector<std::string>& components)
{
    auto it = m_keys.find(FoldedPath(components));
    return it != m_keys.end() ? &it->second : nullptr;
}

SKyrRegKeyNode& CKyrRegHive::CreateKey(const std::vector<std::string>& components, bool& created)
{
    created = false;
    std::vector<std::string> path; // each level keeps the spelling of the key that exists
    SKyrRegKeyNode* node = &m_keys[std::string()];
    for (const auto& component : components) {
        path.push_back(component);
        std::string folded = FoldedPath(path);
        auto it = m_keys.find(folded);
        if (it == m_keys.end()) {
            it = m_keys.emplace(folded, SKyrRegKeyNode{path, {}, {}}).first;
            created = true;
        }
        path = it->second.components;
        node = &it->second;
    }
    return *node;
}

const SKyrRegValue* CKyrRegHive::FindValue(const SKyrRegKeyNode& key, const std::string& name)
{
    auto it = key.valueIndex.find(KyrRegFoldName(name));
    return it != key.valueIndex.end() ? &key.values[it->second] : nullptr;
}

bool CKyrRegHive::SetValue(SKyrRegKeyNode& key, const std::string& name, DWORD type, const std::string& bytes,
                           bool replace)
{
    auto [it, added] = key.valueIndex.emplace(KyrRegFoldName(name), key.values.size());
    if (added) {
        key.values.push_back(SKyrRegValue{name, type, bytes});
        return true;
    }
    if (!replace)
        return false;
    key.values[it->second].type = type;
    key.values[it->second].bytes = bytes;
    return true;
}

bool CKyrRegHive::Parse(const std::string& text)
{
    m_keys.clear();
    m_keys[std::string()];
    bool ok = [&] {
        // Every line ends with a line feed, so a file cut short in the middle of a line is refused.
        if (text.empty() || text.back() != '\n')
            return false;
        SKyrRegKeyNode* current = nullptr;
        std::set<std::string> declared;
        bool sawHeader = false;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!sawHeader) {
                if (line != kHeader)
                    return false;
                sawHeader = true;
                continue;
            }
            size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == ';')
                continue;
            if (line[0] == '[') {
                if (!ParseSection(line, current, declared))
                    return false;
            } else if (current == nullptr || !ParseValueLine(line, *current)) {
                return false;
            }
        }
        return sawHeader;
    }();
    if (!ok) {
        m_keys.clear();
        m_keys[std::string()];
    }
    return ok;
}

bool CKyrRegHive::ParseSection(const std::string& line, SKyrRegKeyNode*& current, std::set<std::string>& declared)
{
    if (line.size() < 2 || line.back() != ']')
        return false;
    std::string inner = line.substr(1, line.size() - 2);
    size_t slash = inner.find('\\');
    if (!EqualsFolded(inner.substr(0, slash), m_hiveName))
        return false;
    std::vector<std::string> components;
    while (slash != std::string::npos) {
        size_t next = inner.find('\\', slash + 1);
        std::string component = inner.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
        if (!IsValidComponent(component))
            return false;
        components.push_back(component);
        slash = next;
    }
    // A key named twice is refused (a key that so far only appeared as a parent is declared now).
    if (!declared.insert(FoldedPath(components)).second)
        return false;
    bool created = false;
    SKyrRegKeyNode& node = CreateKey(components, created);
    current = &node;
    return true;
}

bool CKyrRegHive::ParseValueLine(const std::string& line, SKyrRegKeyNode& current)
{
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
        pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != '=')
        return false;
    ++pos;
    std::string data = line.substr(pos);
    DWORD type;
    std::string bytes;
    if (!data.empty() && data[0] == '"') {
        size_t quotedEnd = 0;
        std::string utf8;
        if (!ParseQuoted(data, quotedEnd, utf8) || quotedEnd != data.size())
            return false;
        std::u16string units = KyrRegUtf8ToUtf16(utf8.data(), utf8.size());
        units += char16_t(0);
        type = REG_SZ;
        bytes = KyrRegUnitsToBytes(units);
    } else if (data.compare(0, 6, "dword:") == 0) {
        std::string digits = data.substr(6);
        if (digits.empty() || digits.size() > 8)
            return false;
        uint32_t number = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0)
                return false;
            number = number * 16 + static_cast<uint32_t>(HexDigit(c));
        }
        type = REG_DWORD;
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((number >> (8 * i)) & 0xFF);
    } else if (data.compare(0, 4, "hex:") == 0) {
        type = REG_BINARY;
        if (!ParseHexList(data.substr(4), bytes))
            return false;
    } else if (data.compare(0, 4, "hex(") == 0) {
        size_t close = data.find("):", 4);
        if (close == std::string::npos || close == 4 || close > 12)
            return false;
        uint64_t number = 0;
        for (size_t i = 4; i < close; ++i) {
            if (HexDigit(data[i]) < 0)
                return false;
            number = number * 16 + static_cast<uint64_t>(HexDigit(data[i]));
        }
        if (number > 0xFFFFFFFFu)
            return false;
        type = static_cast<DWORD>(number);
        if (!ParseHexList(data.substr(close + 2), bytes))
            return false;
    } else {
        return false;
    }
    return SetValue(current, name, type, bytes, false);
}

std::string CKyrRegHive::Format() const
{
    std::string out = kHeader;
    out += "\n";
    for (const auto& [folded, key] : m_keys) {
        out += "\n[";
        out += m_hiveName;
        for (const auto& component : key.components) {
            out += '\\';
            out += component;
        }
        out += "]\n";
        for (const auto& value : key.values) {
            if (value.name.empty())
                out += '@';
            else
                AppendQuoted(out, value.name);
            out += '=';
            std::string utf8;
            if (FitsQuotedForm(value, utf8)) {
                AppendQuoted(out, utf8);
            } else if (value.type == REG_DWORD && value.bytes.size() == 4) {
                uint32_t number = 0;
                for (int i = 3; i >= 0; --i)
                    number = (number << 8) | static_cast<unsigned char>(value.bytes[i]);
                char digits[16];
                snprintf(digits, sizeof(digits), "dword:%08x", number);
                out += digits;
            } else if (value.type == REG_BINARY) {
                out += "hex:";
                AppendHexList(out, value.bytes);
            } else {
                char prefix[24];
                snprintf(prefix, sizeof(prefix), "hex(%x):", value.type);
                out += prefix;
                AppendHexList(out, value.bytes);
            }
            out += '\n';
        }
    }
    return out;
}
