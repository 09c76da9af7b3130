#pragma once
// CKyrMtPipe: the server end of a named message pipe ("\\.\pipe\<name>") that serves one client of
// the same user: the launcher hands its session to a restarted copy of itself and to the game
// client through it. Every Begin operation is overlapped: the caller waits on the event it passes
// (an operation that completes at once sets that event itself), then collects the result with
// KyrGetOverlappedResult(GetHandle(), GetOverlapped(), ...) and reports a failure through the
// matching End operation.
// Reference counted; one owner thread drives it (one OVERLAPPED record, one operation at a time).

#include <string>

#include "Platform/KyrOverlapped.h"
#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtEvent;

class CKyrMtPipe : public CKyrRefTarget
{
public:
    CKyrMtPipe() = default;
    ~CKyrMtPipe() override;
    CKyrMtPipe(const CKyrMtPipe&) = delete;
    CKyrMtPipe& operator=(const CKyrMtPipe&) = delete;

    // The first and only instance of the name; defaultTimeout in seconds (truncated to whole ms).
    [[nodiscard]] bool Create(const std::string& name, float defaultTimeout);

    bool BeginAccept(CKyrMtEvent& event);
    // Reports a failed accept (after the caller's KyrGetOverlappedResult failed); returns false.
    bool EndAccept();
    // One message of size bytes.
    bool BeginWrite(CKyrMtEvent& event, const void* data, DWORD size);
    // Reports a failed write; returns false.
    bool EndWrite();
    // Reads one byte; fails (logged at level 0) when the client has left.
    bool BeginRead(CKyrMtEvent& event, void* buffer);

    HANDLE GetHandle() const { return m_pipe; }
    OVERLAPPED* GetOverlapped() { return &m_overlapped; }

private:
    void PrepareOverlapped(CKyrMtEvent& event);

    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED m_overlapped = {};
};
