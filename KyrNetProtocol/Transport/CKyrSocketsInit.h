#pragma once
// CKyrSocketsInit: the socket library's start-up for one net container (a member of it). The library
// counts nested start-ups, so several containers may each start and end it. Used by its owner's thread.

class CKyrSocketsInit
{
public:
    CKyrSocketsInit() = default;
    ~CKyrSocketsInit() { Cleanup(); }
    CKyrSocketsInit(const CKyrSocketsInit&) = delete;
    CKyrSocketsInit& operator=(const CKyrSocketsInit&) = delete;

    // Starts the library once; a second call logs and returns true. False (logged) when it fails.
    [[nodiscard]] bool Init();
    // Ends this member's start-up, if it made one; a failure is logged and the start-up kept.
    void Cleanup();
    bool IsStarted() const { return m_started; }

private:
    bool m_started = false;
};
