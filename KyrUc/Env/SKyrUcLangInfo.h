#pragma once
// SKyrUcLangInfo: one language that the launcher offers, from a record of the settings section
// "languages": its numeric id, its code (stored as the registry's LanguageName), the name of its
// column in the language file and the name shown to the player. A plain value.

#include <string>

struct SKyrUcLangInfo
{
    int m_id = 0;
    std::string m_code;
    std::string m_column;
    std::wstring m_name;
};
