// Fuzz target: a language workbook as the launcher reads it: the header's column names, then every
// column (and a name that no header has) loaded into a text map. A column that loads must have a
// key and text for every entry it gave.

#include <cstdlib>
#include <string>

#include "KyrUc/Env/CKyrUcXmlSpreadsheet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    (void)document->LoadFromString(text.c_str()); // what parsed before an error is read all the same
    CKyrUcXmlSpreadsheet reader(document);
    std::vector<std::string> columns = reader.GetColumnNames();
    columns.push_back("no such column");
    for (const std::string& column : columns) {
        SKyrUcLangInfo language;
        language.m_column = column;
        CKyrUcXmlSpreadsheet::TTexts texts;
        if (!reader.LoadColumn(language, texts))
            continue;
        if (column == "no such column" && !texts.empty())
            abort();
        for (const auto& [key, value] : texts) {
            if (key.empty() || value.empty())
                abort();
        }
    }
    return 0;
}
