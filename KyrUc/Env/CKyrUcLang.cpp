/*
 * Joins two sources: the settings say which languages are offered and in which order, the workbook
 * says which of them have texts. Load parses the workbook, has BuildLanguages match the settings'
 * records against its column names, and selects the first match. Both public ways to change the
 * language search that list and end in Select, which fills the text map that GetText reads. Until
 * Load has built the list, no selection can succeed.
 */
#include "KyrUc/Env/CKyrUcLang.h"

#include <algorithm>
#include <cstdlib>

#include "KyrUc/Env/KyrUcIndexedRecords.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrSettings.h"

CKyrUcLang::CKyrUcLang() : m_document(new CKyrXmlDocument()), m_spreadsheet(m_document) {}

bool CKyrUcLang::Load(const std::wstring& path, IKyrSettings& settings)
{
    // Cleared first, so that IsLoaded is false after a Load that fails, even if an earlier one
    // succeeded.
    m_loaded = false;
    if (!m_document->LoadFile(path)) {
        m_document->Clear();
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_XML, "Cannot load language file '%ls' or it doesn't exist", path.c_str());
        return false;
    }
    if (!BuildLanguages(settings))
        return false;
    // The selection below takes the list's front, which exists because BuildLanguages returns
    // false for an empty list.
    m_loaded = true;
    (void)SetLanguage(m_languages.front());
    return true;
}

bool CKyrUcLang::BuildLanguages(IKyrSettings& settings)
{
    std::vector<std::string> columns = m_spreadsheet.GetColumnNames();
    if (columns.empty()) {
        m_document->Clear();
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_XML, "Cannot get list of languages from file");
        return false;
    }
    CKyrSmartPtr<IKyrSettingsSection> section = settings.GetSection("languages");
    if (section == nullptr)
        return false;
    m_languages.clear();
    for (int index : KyrUcIndexedRecords(*section)) {
        std::string name = CKyrStrConversion::Itoa(index);
        SKyrUcLangInfo language;
        std::string id = section->GetValueAt(name, 0);
        // strtol with base 0: decimal, "0x" hexadecimal, a leading 0 octal; no number reads 0.
        language.m_id = static_cast<int>(strtol(id.c_str(), nullptr, 0));
        // The count is checked before each optional value, so a short record gives empty strings:
        // one with two values has an id and a code, but no column or display name.
        language.m_code = section->GetValuesCount(name) > 1 ? section->GetValueAt(name, 1) : std::string();
        language.m_column = section->GetValuesCount(name) > 2 ? section->GetValueAt(name, 2) : std::string();
        language.m_name = section->GetValuesCount(name) > 3 ? section->GetValueWAt(name, 3) : std::wstring();
        // Kept languages stay in the order of the records, and the first one kept is what Load
        // selects.
        if (std::find(columns.begin(), columns.end(), language.m_column) != columns.end())
            m_languages.push_back(language);
    }
    return !m_languages.empty();
}

bool CKyrUcLang::HasLanguage(const std::string& name) const
{
    return std::any_of(m_languages.begin(), m_languages.end(),
                       [&](const SKyrUcLangInfo& l) { return l.m_code == name || l.m_column == name; });
}

bool CKyrUcLang::SetLanguageByName(const std::string& name)
{
    // The list's order decides, not the kind of match: an earlier language whose column is the
    // text wins over a later one whose code is.
    auto it = std::find_if(m_languages.begin(), m_languages.end(),
                           [&](const SKyrUcLangInfo& l) { return l.m_code == name || l.m_column == name; });
    return it != m_languages.end() && Select(*it);
}

bool CKyrUcLang::SetLanguage(const SKyrUcLangInfo& language)
{
    // Only the id of the argument counts; what is selected is the list's own entry, with its code,
    // column and name.
    auto it = std::find_if(m_languages.begin(), m_languages.end(),
                           [&](const SKyrUcLangInfo& l) { return l.m_id == language.m_id; });
    return it != m_languages.end() && Select(*it);
}

bool CKyrUcLang::Select(const SKyrUcLangInfo& language)
{
    // m_current changes only once the column has been read, so that it names the language whose
    // texts are in the map.
    if (!m_spreadsheet.LoadColumn(language, m_texts))
        return false;
    m_current = language;
    return true;
}

std::wstring CKyrUcLang::GetText(const std::string& key) const
{
    auto it = m_texts.find(key);
    return it != m_texts.end() ? it->second : std::wstring();
}

std::wstring CKyrUcLang::GetConfigErrorText()
{
    return L"Configuration file not found or incorrect. Reinstall the application may solve the problem.";
}

std::wstring CKyrUcLang::GetLocalizationErrorText()
{
    return L"Localization file not found or incorrect. Reinstall the application may solve the problem.";
}
