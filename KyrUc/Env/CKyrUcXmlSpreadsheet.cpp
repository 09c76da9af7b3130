/*
 * Reads translated texts out of a spreadsheet saved as XML, whose first row names the columns.
 * LoadColumn finds the key and language columns in that row, steps to the next one and lets
 * ReadRows fill the map. Column numbers are 1-based, with 0 meaning not found. Iterators are moved
 * in place, so after a search or a Next the same iterator points at another node.
 */
#include "KyrUc/Env/CKyrUcXmlSpreadsheet.h"

#include <algorithm>
#include <cstring>

#include "Utils/CKyrStrConversion.h"

CKyrUcXmlSpreadsheet::CKyrUcXmlSpreadsheet(CKyrSmartPtr<CKyrXmlDocument> document) : m_document(document) {}

// Tests the current node before moving, so a caller that wants the next match must call Next
// first. A node without a name ends the search.
CKyrUcXmlSpreadsheet::TIterator CKyrUcXmlSpreadsheet::FindElement(TIterator iterator, const char* name, bool prefixed)
{
    if (iterator == nullptr)
        return nullptr;
    do {
        const char* nodeName = iterator->GetName();
        if (nodeName == nullptr)
            return nullptr;
        if (strcmp(nodeName, name) == 0 || (prefixed && strncmp(nodeName, "ss:", 3) == 0 && strcmp(nodeName + 3, name) == 0))
            return iterator;
    } while (iterator->Next());
    return nullptr;
}

// Takes the first match at each level, so further worksheets are not read.
CKyrUcXmlSpreadsheet::TIterator CKyrUcXmlSpreadsheet::FindFirstRow()
{
    TIterator workbook = FindElement(m_document->CreateTopLevelIterator(), "Workbook", false);
    if (workbook == nullptr)
        return nullptr;
    TIterator worksheet = FindElement(workbook->GetChildren(), "Worksheet", true);
    if (worksheet == nullptr)
        return nullptr;
    TIterator table = FindElement(worksheet->GetChildren(), "Table", false);
    if (table == nullptr)
        return nullptr;
    return FindElement(table->GetChildren(), "Row", false);
}

// An index of 0 tells the caller that the cell has no position of its own and follows the one
// before it.
void CKyrUcXmlSpreadsheet::ReadCell(TIterator cell, int& index, std::string& text)
{
    index = 0;
    if (const char* indexText = cell->GetAttribute("ss:Index"))
        index = CKyrStrConversion::Atoi(indexText);
    text.clear();
    TIterator data = FindElement(cell->GetChildren(), "Data", false);
    if (data == nullptr)
        return;
    TIterator content = data->GetChildren();
    const char* value = content->GetName();
    if (value != nullptr && content->IsLeaf())
        text = value;
}

std::vector<std::string> CKyrUcXmlSpreadsheet::ReadRowCells(TIterator row)
{
    std::vector<std::string> cells;
    int column = 1;
    for (TIterator cell = FindCell(row->GetChildren()); cell != nullptr;) {
        int index = 0;
        std::string text;
        ReadCell(cell, index, text);
        int c = index != 0 ? index : column;
        // An index outside the worksheet cannot be a column: the cell is passed over.
        if (c >= 1 && c <= MAX_COLUMN) {
            // Growing to c fills skipped columns with empty strings: a cell in column 1 followed
            // by one with ss:Index 4 gives four entries, the second and third empty, and column
            // becomes 5.
            cells.resize(static_cast<size_t>(c));
            cells[static_cast<size_t>(c - 1)] = text;
            column = c + 1;
        }
        if (!cell->Next())
            break;
        cell = FindCell(cell);
    }
    return cells;
}

std::vector<std::string> CKyrUcXmlSpreadsheet::GetColumnNames()
{
    std::vector<std::string> names;
    TIterator header = FindFirstRow();
    if (header == nullptr)
        return names;
    for (const std::string& text : ReadRowCells(header)) {
        if (!text.empty() && text != "KEY")
            names.push_back(text);
    }
    return names;
}

bool CKyrUcXmlSpreadsheet::FindColumns(TIterator headerRow, const std::string& column)
{
    m_keyColumn = 0;
    m_textColumn = 0;
    std::vector<std::string> cells = ReadRowCells(headerRow);
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i] == "KEY")
            m_keyColumn = static_cast<int>(i) + 1;
        else if (cells[i] == column)
            m_textColumn = static_cast<int>(i) + 1;
        // For the headings KEY, English, German and the column German this stops with 1 and 3.
        if (m_keyColumn != 0 && m_textColumn != 0)
            return true;
    }
    return false;
}

bool CKyrUcXmlSpreadsheet::LoadColumn(const SKyrUcLangInfo& language, TTexts& texts)
{
    m_keyColumn = 0;
    m_textColumn = 0;
    TIterator header = FindFirstRow();
    // Next moves header on to the first data row; a sheet with nothing after its header gives
    // false. On failure texts is left as it was, since only ReadRows clears it.
    if (header == nullptr || !FindColumns(header, language.m_column) || !header->Next())
        return false;
    ReadRows(header, texts);
    return true;
}

void CKyrUcXmlSpreadsheet::ReadRows(TIterator row, TTexts& texts)
{
    texts.clear();
    // A row must reach the further of the two columns, or the indexing below would run past its
    // end: with columns 1 and 3, a row of two cells is skipped.
    size_t width = static_cast<size_t>(std::max(m_keyColumn, m_textColumn));
    do {
        std::vector<std::string> cells = ReadRowCells(row);
        // In a do-while loop, continue still runs the Next test, so the loop moves on to the
        // following row.
        if (cells.size() < width)
            continue;
        const std::string& key = cells[static_cast<size_t>(m_keyColumn - 1)];
        const std::string& text = cells[static_cast<size_t>(m_textColumn - 1)];
        // A key that occurs twice keeps its later text.
        if (!key.empty() && !text.empty())
            texts[key] = CKyrStrConversion::Utf8ToWide(text);
    } while (row->Next());
}
