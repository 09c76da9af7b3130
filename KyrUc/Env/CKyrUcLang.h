#pragma once
// CKyrUcLang: the launcher's language tables. The offered languages come from the settings
// section "languages" (records "0", "1", ... with id, code, column name and display name), each
// offered only when the language file (a SpreadsheetML workbook, read once by Load) has its column;
// the texts of the current language are held in a map and looked up by key. A missing key gives
// the empty text, with no fallback and no log line. Two fixed English texts serve when no language
// file can be used.
// Owned by the environment; used on the GUI thread only, no lock.

#include <map>
#include <string>
#include <vector>

#include "KyrUc/Env/CKyrUcXmlSpreadsheet.h"
#include "KyrUc/Env/SKyrUcLangInfo.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrXmlDocument.h"

struct IKyrSettings;

class CKyrUcLang : public CKyrRefTarget
{
public:
    CKyrUcLang();

    // Parses the file, builds the list of languages and selects the first; false (logged, except
    // when the settings offer no usable language) when the file or its header cannot be read.
    bool Load(const std::wstring& path, IKyrSettings& settings);
    // Whether an offered language has this code or column name.
    bool HasLanguage(const std::string& name) const;
    // Selects the first offered language whose code or column name is the text; false, with the
    // current language and texts kept, when none is or its column cannot be read.
    bool SetLanguageByName(const std::string& name);
    // The same by the language's id.
    bool SetLanguage(const SKyrUcLangInfo& language);
    std::vector<SKyrUcLangInfo> GetLanguages() const { return m_languages; }
    SKyrUcLangInfo GetCurrentLanguage() const { return m_current; }
    std::wstring GetText(const std::string& key) const;
    bool IsLoaded() const { return m_loaded; }

    static std::wstring GetConfigErrorText();
    static std::wstring GetLocalizationErrorText();

private:
    bool BuildLanguages(IKyrSettings& settings);
    bool Select(const SKyrUcLangInfo& language);

    bool m_loaded = false;
    CKyrSmartPtr<CKyrXmlDocument> m_document;
    CKyrUcXmlSpreadsheet m_spreadsheet;
    std::vector<SKyrUcLangInfo> m_languages;
    SKyrUcLangInfo m_current;
    CKyrUcXmlSpreadsheet::TTexts m_texts;
};
