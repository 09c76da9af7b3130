/*
 * Walks a wildcard search through the file layer with one handle and one entry buffer; a false
 * return leaves its cause in the last error, and the error flag separates a failure from running
 * out of entries.
 */
#include "Utils/CKyrFileFinder.h"

#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

CKyrFileFinder::~CKyrFileFinder() { Close(); }

bool CKyrFileFinder::FindFirst(const std::wstring& pattern, bool warnIfNotFound)
{
    // The handle is overwritten below, so a search still open would leak.
    Close();
    m_error = false; // a new search: an error of the last one no longer applies
    m_search = KyrFileSystem().FindFirst(pattern, m_data);
    if (m_search != INVALID_HANDLE_VALUE)
        return true;
    DWORD err = KyrGetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_NO_MORE_FILES) {
        if (warnIfNotFound)
            KYR_LOG(KYR_LOG_WARNING, "Failed to start file search because the file is not found, error: %i, file: %ls",
                    static_cast<int>(err), KyrLogText(pattern, KYR_LOG_PATH_BYTES).c_str());
        // Logging may change the last error, so the saved code is put back for the caller.
        KyrSetLastError(err);
        return false;
    }
    m_error = true;
    KYR_LOG(KYR_LOG_ERROR, "Failed to start file search, error: %i, file: %ls",
            static_cast<int>(err), KyrLogText(pattern, KYR_LOG_PATH_BYTES).c_str());
    KyrSetLastError(err);
    return false;
}

bool CKyrFileFinder::FindNext()
{
    if (KyrFileSystem().FindNext(m_search, m_data))
        return true;
    DWORD err = KyrGetLastError();
    // The search stays open even at its end, until Close, another FindFirst or the destructor.
    m_error = err != ERROR_NO_MORE_FILES;
    if (m_error)
        KYR_LOG(KYR_LOG_ERROR, "Error %x occurred while finding next file!", static_cast<unsigned>(err));
    KyrSetLastError(err);
    return false;
}

void CKyrFileFinder::Close()
{
    // Lets the destructor follow an explicit Close without passing FindClose an invalid handle.
    if (m_search == INVALID_HANDLE_VALUE)
        return;
    bool bCloseResult = KyrFileSystem().FindClose(m_search);
    KyrAssert(bCloseResult);
    m_search = INVALID_HANDLE_VALUE;
}
