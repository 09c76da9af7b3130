#pragma once
// CKyrTestLogCapture: a log output that keeps every record for assertions. Thread-safe.

#include <mutex>
#include <string>
#include <vector>

#include "Utils/IKyrLogOutput.h"

class CKyrTestLogCapture : public IKyrLogOutput
{
public:
    struct SLine
    {
        int level;
        int eventSource;
        std::string text; // the message text, UTF-8
        std::string line; // the whole formatted line, UTF-8
    };

    void Write(const CLogMessage& message) override;

    std::vector<SLine> Lines() const;
    // Number of records whose text contains the fragment.
    int Count(const std::string& fragment) const;
    bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<SLine> m_lines;
};
