#pragma once
// Language tables for the skinned-control tests: a workbook with the given languages (records of the
// settings section "languages") and rows of texts, loaded and installed as the controls' tables
// for the life of the object.

#include <string>
#include <vector>

#include "KyrUc/Env/CKyrUcLang.h"
#include "KyrUc/Gui/KyrUcGuiText.h"
#include "Utils/CKyrXmlSettings.h"
#include "tests/Support/KyrTestFiles.h"

struct SKyrTestLanguage
{
    int id;
    std::string code;
    std::string name; // column and display name
};

class CKyrTestGuiLang
{
public:
    // rows: key followed by one text per language.
    CKyrTestGuiLang(const std::vector<SKyrTestLanguage>& languages, const std::vector<std::vector<std::string>>& rows)
    {
        std::string records, header = Cell("KEY");
        for (size_t i = 0; i < languages.size(); ++i) {
            const SKyrTestLanguage& l = languages[i];
            records += "<record name=\"" + std::to_string(i) + "\" id=\"" + std::to_string(l.id) + "\" code=\"" +
                       l.code + "\" column=\"" + l.name + "\" title=\"" + l.name + "\"/>";
            header += Cell(l.name);
        }
        std::string settings = "<root><section name=\"languages\">" + records + "</section></root>";
        m_loaded = m_settings.LoadBuffer(settings.c_str(), static_cast<int>(settings.size()), true);
        std::string table = "<Row>" + header + "</Row>\n";
        for (const auto& row : rows) {
            table += "<Row>";
            for (const auto& cell : row)
                table += Cell(cell);
            table += "</Row>\n";
        }
        KyrTestWriteFile("texts.xml", "<?xml version=\"1.0\"?>\n<Workbook xmlns=\"urn:schemas-microsoft-com:office:"
                                      "spreadsheet\" xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n"
                                      "<Worksheet ss:Name=\"Texts\"><Table>\n" +
                                          table + "</Table></Worksheet>\n</Workbook>\n");
        m_loaded = m_loaded && m_lang.Load(KyrTestWPath("texts.xml"), m_settings);
        KyrUcSetGuiLang(&m_lang);
    }
    ~CKyrTestGuiLang() { KyrUcSetGuiLang(nullptr); }
    CKyrTestGuiLang(const CKyrTestGuiLang&) = delete;
    CKyrTestGuiLang& operator=(const CKyrTestGuiLang&) = delete;

    bool Loaded() const { return m_loaded; }
    CKyrUcLang m_lang;

private:
    static std::string Cell(const std::string& text) { return "<Cell><Data ss:Type=\"String\">" + text + "</Data></Cell>"; }

    bool m_loaded = false;
    CKyrXmlSettings m_settings;
};
