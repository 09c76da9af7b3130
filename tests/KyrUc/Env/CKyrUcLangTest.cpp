/*
 * Feeds hand-built Excel XML workbooks to the spreadsheet reader and to the language table above
 * it, and checks which texts come out. Small string builders nest cells in rows and rows in a
 * workbook, so a case shows only what is special about it. The reader tests parse a workbook in
 * memory and ask for one column or for the column names. The language tests write the workbook to
 * a file and load it together with settings whose records say which languages are offered; a
 * language counts only when a record and a column agree. Much of the checking is about failure:
 * earlier texts and the current language must survive it.
 */
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "KyrUc/Env/CKyrUcLang.h"
#include "KyrUc/Env/CKyrUcXmlSpreadsheet.h"
#include "Utils/CKyrXmlSettings.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

// Text and attributes go in unescaped, so the attribute string has to start with its own space,
// and the text must already be valid XML.
std::string Cell(const std::string& text, const std::string& attributes = "")
{
    return "<Cell" + attributes + "><Data ss:Type=\"String\">" + text + "</Data></Cell>";
}

// Takes finished cell markup, not plain texts, so a case can mix Cell() results with cells written
// by hand, such as a Number cell or one with formatting inside.
std::string Row(const std::vector<std::string>& cells)
{
    std::string row = "<Row>";
    for (const auto& cell : cells)
        row += cell;
    return row + "</Row>\n";
}

const char kWorkbookHead[] =
    "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
    "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\n";

// With declaration false, both the XML declaration and the processing instruction after it are
// dropped, so the Workbook element is the first thing in the text. Empty rows still give a
// well-formed document, one whose Table has no Row.
std::string Workbook(const std::string& rows, bool declaration = true)
{
    return std::string(declaration ? "<?xml version=\"1.0\"?>\n<?mso-application progid=\"Excel.Sheet\"?>\n" : "") +
           kWorkbookHead + "<Worksheet ss:Name=\"Texts\"><Table>\n" + rows + "</Table></Worksheet>\n</Workbook>\n";
}

// Fixes the column order for the cases that use it: in the rows below it the first cell is the
// key, the second English and the third Deutsch.
const std::string kHeader = Row({Cell("KEY"), Cell("English"), Cell("Deutsch")});

typedef std::map<std::string, std::wstring> TTexts;

// The table reader on one workbook text: the column's texts, or false.
bool ReadColumn(const std::string& workbook, const std::string& column, TTexts& texts)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    // Text that does not parse gives the same false as a column that cannot be loaded, so a case
    // expecting false does not tell the two apart.
    if (!document->LoadFromString(workbook.c_str()))
        return false;
    CKyrUcXmlSpreadsheet reader(document);
    // Only the column title is filled in; the reader is expected to find the column by that alone,
    // without id, code or name.
    SKyrUcLangInfo language;
    language.m_column = column;
    return reader.LoadColumn(language, texts);
}

// Runs each workbook through ReadColumn and compares the whole map, so a surplus entry fails a
// case just as a missing one does.
TEST(CKyrUcXmlSpreadsheetTest, WorkbookCases)
{
    struct SCase
    {
        const char* what;
        std::string workbook;
        const char* column;
        bool loads;
        // Looked at only when loads is true; a failing case is compared with the texts from before
        // the call, which is why those cases leave it empty.
        TTexts expected;
    };
    // Column positions decide most results. In the gap case English sits at 4, so Deutsch is 5; in
    // the data row "five" follows the cell at 4, lands on 5 and becomes the text of K. A cell with
    // an unusable index takes no position: after "neg" at -3, "a" still lands on column 2,
    // English. 16384 is the last index accepted and 16385 is passed over. In the short-rows case A
    // has no third cell, B has an empty one and the next row has no key, so only D is left.
    const SCase cases[] = {
        {"plain table", Workbook(kHeader + Row({Cell("A"), Cell("a"), Cell("\xc3\xa4")})), "Deutsch", true,
         {{"A", L"\u00e4"}}},
        {"index gaps: the cell after an indexed one follows it",
         Workbook(Row({Cell("KEY"), Cell("English", " ss:Index=\"4\""), Cell("Deutsch")}) +
                  Row({Cell("K"), Cell("four", " ss:Index=\"4\""), Cell("five")})),
         "Deutsch", true, {{"K", L"five"}}},
        {"KEY last", Workbook(Row({Cell("English"), Cell("Deutsch"), Cell("KEY")}) + Row({Cell("en"), Cell("de"), Cell("K")})),
         "English", true, {{"K", L"en"}}},
        {"no KEY column", Workbook(Row({Cell("English")}) + Row({Cell("en")})), "English", false, {}},
        {"no language column", Workbook(kHeader + Row({Cell("A"), Cell("a")})), "Francais", false, {}},
        {"header only", Workbook(kHeader), "English", false, {}},
        {"formatted Data reads empty",
         Workbook(kHeader + Row({Cell("A"), "<Cell><Data ss:Type=\"String\"><B>bold</B> text</Data></Cell>"}) +
                  Row({Cell("B"), Cell("plain")})),
         "English", true, {{"B", L"plain"}}},
        {"numbers arrive as written", Workbook(kHeader + Row({Cell("N"), "<Cell><Data ss:Type=\"Number\">1.50</Data></Cell>"})),
         "English", true, {{"N", L"1.50"}}},
        {"short rows and empty texts are skipped",
         Workbook(kHeader + Row({Cell("A"), Cell("a")}) + Row({Cell("B"), Cell("b"), Cell("")}) +
                  Row({Cell(""), Cell("c"), Cell("c")}) + Row({Cell("D"), Cell("d"), Cell("d")})),
         "Deutsch", true, {{"D", L"d"}}},
        {"last duplicate row wins",
         Workbook(kHeader + Row({Cell("A"), Cell("first"), Cell("x")}) + Row({Cell("A"), Cell("second"), Cell("y")})),
         "English", true, {{"A", L"second"}}},
        {"second worksheet ignored",
         "<?xml version=\"1.0\"?>\n" + std::string(kWorkbookHead) + "<Worksheet><Table>" + kHeader +
             Row({Cell("ONE"), Cell("1"), Cell("1")}) + "</Table></Worksheet><Worksheet><Table>" + kHeader +
             Row({Cell("TWO"), Cell("2"), Cell("2")}) + "</Table></Worksheet></Workbook>",
         "English", true, {{"ONE", L"1"}}},
        {"ss:Worksheet is found",
         "<?xml version=\"1.0\"?>\n" + std::string(kWorkbookHead) + "<ss:Worksheet><Table>" + kHeader +
             Row({Cell("A"), Cell("a"), Cell("a")}) + "</Table></ss:Worksheet></Workbook>",
         "English", true, {{"A", L"a"}}},
        {"ss:Table is not",
         "<?xml version=\"1.0\"?>\n" + std::string(kWorkbookHead) + "<Worksheet><ss:Table>" + kHeader +
             Row({Cell("A"), Cell("a"), Cell("a")}) + "</ss:Table></Worksheet></Workbook>",
         "English", false, {}},
        {"ss:Row and ss:Cell are not",
         Workbook("<ss:Row>" + Cell("KEY") + Cell("Other") + "</ss:Row>" + kHeader +
                  Row({Cell("B"), "<ss:Cell><Data>skipped</Data></ss:Cell>", Cell("b")})),
         "English", true, {{"B", L"b"}}},
        {"indices outside the worksheet are passed over",
         Workbook(kHeader + Row({Cell("A"), Cell("neg", " ss:Index=\"-3\""), Cell("a")}) +
                  Row({Cell("B"), Cell("far", " ss:Index=\"16385\""), Cell("huge", " ss:Index=\"99999999999\""), Cell("b")})),
         "English", true, {{"A", L"a"}, {"B", L"b"}}},
        {"the widest column is usable",
         Workbook(Row({Cell("KEY"), Cell("English", " ss:Index=\"16384\"")}) +
                  Row({Cell("W"), Cell("wide", " ss:Index=\"16384\"")})),
         "English", true, {{"W", L"wide"}}},
        {"an index that is no number counts as absent",
         Workbook(kHeader + Row({Cell("A"), Cell("a", " ss:Index=\"x\"")})), "English", true, {{"A", L"a"}}},
        {"no declaration before the Workbook", Workbook(kHeader + Row({Cell("A"), Cell("a")}), false), "English", true,
         {{"A", L"a"}}},
        {"no Workbook", "<?xml version=\"1.0\"?>\n<Book><Worksheet><Table>" + kHeader + "</Table></Worksheet></Book>",
         "English", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old entry serves both outcomes. After a failure it must still be there, and after a
        // success it must be gone, because no expected map contains it: loading replaces the texts
        // instead of adding to them.
        const TTexts before = {{"OLD", L"kept on failure"}};
        TTexts texts = before;
        bool loaded = ReadColumn(c.workbook, c.column, texts);
        EXPECT_EQ(loaded, c.loads);
        EXPECT_EQ(texts, c.loads ? c.expected : before);
    }
}

// The header has KEY in the middle, an empty cell, and a jump to index 6. None of these may yield
// a name, and the rest keep their order in the sheet; sorted names would put Deutsch first.
TEST(CKyrUcXmlSpreadsheetTest, ColumnNamesSkipEmptyCellsAndKey)
{
    CKyrSmartPtr<CKyrXmlDocument> document = new CKyrXmlDocument();
    ASSERT_TRUE(document->LoadFromString(
        Workbook(Row({Cell("English"), Cell("KEY"), Cell(""), Cell("Deutsch", " ss:Index=\"6\"")})).c_str()));
    CKyrUcXmlSpreadsheet reader(document);
    EXPECT_EQ(reader.GetColumnNames(), (std::vector<std::string>{"English", "Deutsch"}));
}

// Googletest builds a new fixture object for each test, so settings and language table start
// fresh, while several loads within one test act on the same m_lang.
class CKyrUcLangTest : public testing::Test
{
protected:
    // Settings whose section "languages" holds the records given (XML record elements).
    void Languages(const std::string& records)
    {
        std::string text = "<root><section name=\"languages\">" + records + "</section></root>";
        // ASSERT macros return without a value, so this helper has to be void.
        ASSERT_TRUE(m_settings.LoadBuffer(text.c_str(), static_cast<int>(text.size()), true));
    }
    // Writes over the same file each time, so the last workbook loaded stays on disk. Languages()
    // has to come first if the settings are to offer anything.
    bool Load(const std::string& workbook)
    {
        KyrTestWriteFile("texts.xml", workbook);
        return m_lang.Load(KyrTestWPath("texts.xml"), m_settings);
    }
    // Keeps the order of the list, so one comparison checks both which languages are offered and
    // how they are sorted.
    static std::vector<std::string> Codes(const std::vector<SKyrUcLangInfo>& languages)
    {
        std::vector<std::string> codes;
        for (const auto& language : languages)
            codes.push_back(language.m_code);
        return codes;
    }

    CKyrXmlSettings m_settings;
    CKyrUcLang m_lang;
    // STRING_PLAY has no Polski cell on purpose: it is the key that exists for some languages and
    // not for another.
    const std::string m_workbook =
        Workbook(Row({Cell("KEY"), Cell("English"), Cell("Deutsch"), Cell("Polski")}) +
                 Row({Cell("STRING_OK"), Cell("OK"), Cell("Gut"), Cell("Dobrze")}) +
                 Row({Cell("STRING_PLAY"), Cell("Play"), Cell("Spielen")}));
};

// Records are taken by their decimal index in increasing order; names that are no index, and
// records without values, end nothing and add nothing.
TEST_F(CKyrUcLangTest, LanguagesAreTheIndexedRecordsWithAColumn)
{
    // The records are out of order on purpose. Index 1 is missing, yet 2 and 3 are still found; 4
    // is a proper record, but the workbook has no Francais column; "extra" and "07" name an
    // existing column but are not accepted as indices. That leaves 0, 2 and 3, which is en, de,
    // pl.
    Languages("<record name=\"3\" id=\"3\" code=\"pl\" column=\"Polski\" title=\"Polski\"/>"
              "<record name=\"0\" id=\"0x10\" code=\"en\" column=\"English\" title=\"English\"/>"
              "<record name=\"extra\" id=\"9\" code=\"xx\" column=\"Deutsch\"/>"
              "<record name=\"07\" id=\"7\" code=\"yy\" column=\"Deutsch\"/>"
              "<record name=\"5\"/>"
              "<record name=\"4\" id=\"4\" code=\"fr\" column=\"Francais\" title=\"Fran&#231;ais\"/>"
              "<record name=\"2\" id=\"010\" code=\"de\" column=\"Deutsch\" title=\"Deutsch\"/>");
    ASSERT_TRUE(Load(m_workbook));
    std::vector<SKyrUcLangInfo> languages = m_lang.GetLanguages();
    EXPECT_EQ(Codes(languages), (std::vector<std::string>{"en", "de", "pl"}));
    // Ids follow the C prefixes: "0x10" is hexadecimal and gives 16, while "010" below is octal
    // and gives 8, not 10.
    EXPECT_EQ(languages[0].m_id, 16);
    EXPECT_EQ(languages[1].m_id, 8);
    EXPECT_EQ(languages[1].m_name, L"Deutsch");
    // Load has already made a language current, here the one with the lowest index, so texts can
    // be read without a call to SetLanguage.
    EXPECT_EQ(m_lang.GetCurrentLanguage().m_code, "en");
    EXPECT_EQ(m_lang.GetText("STRING_OK"), L"OK");
}

TEST_F(CKyrUcLangTest, SelectionByCodeOrColumnAndLookups)
{
    Languages("<record name=\"0\" id=\"1\" code=\"en\" column=\"English\" title=\"English\"/>"
              "<record name=\"1\" id=\"2\" code=\"de\" column=\"Deutsch\" title=\"Deutsch\"/>"
              "<record name=\"2\" id=\"3\" code=\"pl\" column=\"Polski\" title=\"Polski\"/>");
    ASSERT_TRUE(Load(m_workbook));
    EXPECT_TRUE(m_lang.HasLanguage("Deutsch"));
    EXPECT_TRUE(m_lang.HasLanguage("de"));
    // Codes are compared with their case, so "DE" does not find "de".
    EXPECT_FALSE(m_lang.HasLanguage("DE"));
    ASSERT_TRUE(m_lang.SetLanguageByName("Deutsch"));
    EXPECT_EQ(m_lang.GetCurrentLanguage().m_code, "de");
    EXPECT_EQ(m_lang.GetText("STRING_PLAY"), L"Spielen");
    // An unknown key gives an empty text, not the key or an error.
    EXPECT_EQ(m_lang.GetText("STRING_MISSING"), L"");

    ASSERT_TRUE(m_lang.SetLanguageByName("pl"));
    // The key exists in other columns only: no fallback.
    EXPECT_EQ(m_lang.GetText("STRING_PLAY"), L"");

    // A failed switch keeps the language and its texts.
    EXPECT_FALSE(m_lang.SetLanguageByName("fr"));
    // Id 99 belongs to no record, so the switch has to be refused. Polski was set before both
    // failed attempts and must still answer afterwards.
    SKyrUcLangInfo unknown;
    unknown.m_id = 99;
    EXPECT_FALSE(m_lang.SetLanguage(unknown));
    EXPECT_EQ(m_lang.GetCurrentLanguage().m_code, "pl");
    EXPECT_EQ(m_lang.GetText("STRING_OK"), L"Dobrze");
}

TEST_F(CKyrUcLangTest, LoadFailures)
{
    // The only record asks for a column the workbook lacks, so file and settings are each readable
    // but no language remains.
    Languages("<record name=\"0\" id=\"1\" code=\"fr\" column=\"Francais\" title=\"Francais\"/>");
    EXPECT_FALSE(Load(m_workbook)); // no offered language has its column
    EXPECT_FALSE(m_lang.IsLoaded());

    EXPECT_FALSE(m_lang.Load(KyrTestWPath("missing.xml"), m_settings));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot load language file"));
    EXPECT_FALSE(Load("<Workbook><Worksheet>"));
    // The count runs over the test so far: one for the missing file and one for the XML with
    // unclosed elements. Both are reported with the same message.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Cannot load language file"), 2);
    // This workbook parses, but its table has no header row, so the complaint is about the list of
    // languages and not about the file.
    EXPECT_FALSE(Load(Workbook("")));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Cannot get list of languages from file"));

    // These settings were never loaded and have no languages section. The good workbook is written
    // again because the previous load left the empty table on disk, so only the settings can be
    // the cause of this failure.
    CKyrXmlSettings noSection;
    KyrTestWriteFile("texts.xml", m_workbook);
    EXPECT_FALSE(m_lang.Load(KyrTestWPath("texts.xml"), noSection));

    // Both messages are static and fixed in English, so they can be shown when no language could
    // be loaded.
    EXPECT_EQ(CKyrUcLang::GetConfigErrorText(),
              L"Configuration file not found or incorrect. Reinstall the application may solve the problem.");
    EXPECT_EQ(CKyrUcLang::GetLocalizationErrorText(),
              L"Localization file not found or incorrect. Reinstall the application may solve the problem.");
}

} // namespace
