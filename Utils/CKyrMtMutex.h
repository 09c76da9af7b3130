#pragma once
// CKyrMtMutex: a named mutex shared by processes, created with or without initial ownership. The
// launcher's single-instance lock. Ownership ends with the handle or the process; the mutex is never
// released explicitly.

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtMutex : public CKyrRefTarget
{
public:
    // alreadyExists (optional) reports that another holder had created the mutex first.
    CKyrMtMutex(const char* name, bool initialOwner, bool* alreadyExists = nullptr);
    ~CKyrMtMutex() override;
    CKyrMtMutex(const CKyrMtMutex&) = delete;
    CKyrMtMutex& operator=(const CKyrMtMutex&) = delete;

    HANDLE GetHandle() const { return m_mutex; }

private:
    HANDLE m_mutex;
};
