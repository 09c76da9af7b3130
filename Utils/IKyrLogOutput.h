#pragma once
// IKyrLogOutput: one sink of formatted log records (a file, the debugger output). The log calls
// Write with its lock held, so an output sees one record at a time and must not wait for a thread
// that writes to the log.

#include <cstdint>
#include <string>

#include "Utils/CKyrRefTarget.h"
#include "Utils/SKyrDateTime.h"

struct IKyrLogOutput : public CKyrRefTarget
{
    // One log record, built on the writer's stack.
    class CLogMessage
    {
    public:
        // Takes level, file base name and line, the caller's thread id and one reading of the clock;
        // no event source, no player id, empty text.
        CLogMessage(int level, const char* file, int line);
        virtual ~CLogMessage() = default;

        virtual int GetExtraId() const { return 0; }
        virtual std::string GetExtraText() const { return std::string(); }
        // "playerSOI='<id>'" when the record carries a player id, else empty.
        virtual std::string GetIdsText() const;

        // The record as one line: "E[1042] [SOCKET] text [2021:03:05 09:07:02.005 file.cpp(213)]\n".
        std::wstring FormatLine() const;

        int64_t GetPlayerId() const { return static_cast<int64_t>((uint64_t(m_playerIdHigh) << 32) | m_playerIdLow); }

        int m_level;
        int m_eventSource = -1;
        int64_t m_time = 0; // seconds since 1970 UTC
        SKyrDateTime m_localTime;
        uint32_t m_threadId;
        std::wstring m_text;
        std::string m_file;
        int m_line;
        uint32_t m_playerIdLow = 0xFFFFFFFFu;
        uint32_t m_playerIdHigh = 0xFFFFFFFFu;
    };

    virtual void Write(const CLogMessage& message) = 0;
    // Adds a tag to the output's file name (meaningful for file outputs).
    virtual void TagFileName(const std::wstring& tag) {}
};
