#pragma once
// CKyrUcXmlSpreadsheet: reads the key/text table of a parsed SpreadsheetML workbook (the launcher's
// language file). The table is the first worksheet's Table: its first Row is the header, with a
// "KEY" cell and one cell per column name; every later Row holds a key and its texts. Cells are
// placed by their "ss:Index" (1-based) or after the previous cell; a cell's text is its Data
// element's plain text (numbers and dates arrive as written; formatted text reads as empty).
// Element names are matched exactly; only the worksheet may also be written "ss:Worksheet".
//
// Shares the document with its owner (the language tables), which loads it; each call walks the
// parsed document again. Logs nothing itself (the text conversions log bad numbers and bad
// UTF-8). One thread at a time, no lock.

#include <map>
#include <string>
#include <vector>

#include "KyrUc/Env/SKyrUcLangInfo.h"
#include "Utils/CKyrXmlDocument.h"

class CKyrUcXmlSpreadsheet
{
public:
    typedef std::map<std::string, std::wstring> TTexts;

    // Cells beyond this column (the widest a worksheet has) or before column 1 are passed over.
    static constexpr int MAX_COLUMN = 16384;

    explicit CKyrUcXmlSpreadsheet(CKyrSmartPtr<CKyrXmlDocument> document);

    // The header row's texts in column order, without empty ones and "KEY"; empty when the table
    // or its header row is missing.
    std::vector<std::string> GetColumnNames();
    // Replaces texts with key -> text of the language's column; false, texts untouched, when the
    // header, its "KEY" or language column, or any data row is missing. Rows that lack the key or
    // the text are skipped; a later row with the same key wins.
    bool LoadColumn(const SKyrUcLangInfo& language, TTexts& texts);

private:
    typedef CKyrSmartPtr<IKyrXmlDocumentIterator> TIterator;

    // From the iterator's node on through its following siblings, the first node named name (or
    // "ss:" + name when prefixed is allowed); null when none is.
    static TIterator FindElement(TIterator iterator, const char* name, bool prefixed);
    static TIterator FindCell(TIterator iterator) { return FindElement(iterator, "Cell", false); }
    // The header row, or null.
    TIterator FindFirstRow();
    bool FindColumns(TIterator headerRow, const std::string& column);
    void ReadRows(TIterator row, TTexts& texts);
    // The row's cell texts indexed by column - 1.
    static std::vector<std::string> ReadRowCells(TIterator row);
    // The cell's column (0: no usable "ss:Index") and its text.
    static void ReadCell(TIterator cell, int& index, std::string& text);

    // Set at construction.
    CKyrSmartPtr<CKyrXmlDocument> m_document;
    // Scratch state of one LoadColumn.
    int m_keyColumn = 0;
    int m_textColumn = 0;
};
