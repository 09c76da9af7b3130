#pragma once
// CKyrFileFinder: a wildcard search in one folder ("folder\*.txt"), entry by entry, in the order
// the system lists them ("." and ".." included). Symbolic links are reported as links
// (FILE_ATTRIBUTE_REPARSE_POINT) and never followed. Owns its open search; one thread at a time.

#include <string>

#include "Platform/KyrFileSystem.h"

class CKyrFileFinder
{
public:
    CKyrFileFinder() = default;
    ~CKyrFileFinder();
    CKyrFileFinder(const CKyrFileFinder&) = delete;
    CKyrFileFinder& operator=(const CKyrFileFinder&) = delete;

    // Starts a search (closing one still open). No match or a missing folder: false without the
    // error flag (a warning when warnIfNotFound); other failures set the error flag.
    bool FindFirst(const std::wstring& pattern, bool warnIfNotFound);
    // The next entry; false at the end (error flag clear) or on an error (flag set).
    bool FindNext();
    void Close();

    const WIN32_FIND_DATAW& GetData() const { return m_data; }
    // True when the search stopped because of an error rather than because it ran out of entries.
    bool HasError() const { return m_error; }

private:
    bool m_error = false;
    HANDLE m_search = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW m_data;
};
