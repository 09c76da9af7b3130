#pragma once
// CKyrRegHive: one hive of the registry store in memory (internal to Platform/Registry), read from
// and written to the text of its file (docs/RegistryStore.md). Reading is all or nothing: text that
// breaks any rule of the format leaves the hive empty and reports failure, so a damaged file is
// never half-read and then written back. Not thread-safe; each store call builds its own.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/KyrWinTypes.h"

struct SKyrRegValue
{
    std::string name;  // as first written; "" is the key's default value
    DWORD type = 0;
    std::string bytes; // the stored bytes (string types: UTF-16LE code units)
};

struct SKyrRegKeyNode
{
    std::vector<std::string> components;     // the path below the hive, as first created
    std::vector<SKyrRegValue> values;        // in the order they were first written
    std::map<std::string, size_t> valueIndex; // folded name -> position in values
};

class CKyrRegHive
{
public:
    // hiveName: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE"; the root key always exists.
    explicit CKyrRegHive(const char* hiveName);

    // Replaces the contents with the parsed text; false (and an empty hive) for corrupt text.
    bool Parse(const std::string& text);
    std::string Format() const;

    SKyrRegKeyNode* FindKey(const std::vector<std::string>& components);
    // Finds or creates the key and its missing parents; created tells whether anything was added.
    SKyrRegKeyNode& CreateKey(const std::vector<std::string>& components, bool& created);

    static const SKyrRegValue* FindValue(const SKyrRegKeyNode& key, const std::string& name);
    // Replaces the value of that name, or adds it; false only when adding and the name exists
    // (replace false: the parser's check for a value named twice).
    static bool SetValue(SKyrRegKeyNode& key, const std::string& name, DWORD type, const std::string& bytes,
                         bool replace = true);

    // True for a name component that the file can hold (no control characters, not empty).
    static bool IsValidComponent(const std::string& component);

private:
    static std::string FoldedPath(const std::vector<std::string>& components);
    bool ParseSection(const std::string& line, SKyrRegKeyNode*& current, std::set<std::string>& declared);
    bool ParseValueLine(const std::string& line, SKyrRegKeyNode& current);

    std::string m_hiveName;
    // Keyed by the folded path, so parents sort before their children.
    std::map<std::string, SKyrRegKeyNode> m_keys;
};
