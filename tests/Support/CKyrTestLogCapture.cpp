/*
 * Turns each log message into UTF-8 text and appends it to a list, which the readers search or
 * copy under the same mutex.
 */
#include "tests/Support/CKyrTestLogCapture.h"

#include "Utils/CKyrStrConversion.h"

void CKyrTestLogCapture::Write(const CLogMessage& message)
{
    // Converted before the lock is taken, so other threads wait only for the append.
    SLine line{message.m_level, message.m_eventSource, CKyrStrConversion::WideToUtf8(message.m_text),
               CKyrStrConversion::WideToUtf8(message.FormatLine())};
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.push_back(std::move(line));
}

std::vector<CKyrTestLogCapture::SLine> CKyrTestLogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

// Counts records, not occurrences: a text holding the fragment twice adds one.
int CKyrTestLogCapture::Count(const std::string& fragment) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    int count = 0;
    for (const auto& line : m_lines) {
        if (line.text.find(fragment) != std::string::npos)
            ++count;
    }
    return count;
}

void CKyrTestLogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.clear();
}
