#pragma once
// CKyrLog: the standard log. Formats records, drops the ignored routine ones, writes the start
// banner before the first record that reaches an output, and hands each record to every output in
// the order they were added. Owned by the environment through CKyrSmartPtr; any thread may write.

#include <cstdarg>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrLogOutput.h"

class CKyrLog : public IKyrLog
{
public:
    // Registers the event-source names and reads "Ignore log event sources" from the environment's
    // settings (when there is an environment).
    CKyrLog();
    ~CKyrLog() override;

    bool WritePlayer(int level, const char* file, int line, int eventSource, uint32_t playerIdLow, uint32_t playerIdHigh,
                     const char* format, ...) override KYR_PRINTF_FORMAT(8, 9);
    bool WriteSource(int level, const char* file, int line, int eventSource, const char* format, ...) override
        KYR_PRINTF_FORMAT(6, 7);
    bool Write(int level, const char* file, int line, const char* format, ...) override KYR_PRINTF_FORMAT(5, 6);
    // A plain log refuses the network writes: it logs the misuse and returns false.
    bool WriteNet(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                  const char* format, ...) override;
    bool WriteNetPlayer(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                        uint32_t playerIdLow, uint32_t playerIdHigh, const char* format, ...) override;
    bool WriteNetW(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                   const wchar_t* format, ...) override;
    bool WriteNetPlayerW(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                         uint32_t playerIdLow, uint32_t playerIdHigh, const wchar_t* format, ...) override;

    // Wide-format entry points; false when log is not a CKyrLog or the format is null.
    static bool WriteW(IKyrLog* log, int level, const char* file, int line, const wchar_t* format, ...);
    static bool WriteSourceW(IKyrLog* log, int level, const char* file, int line, int eventSource,
                             const wchar_t* format, ...);

    void AddOutput(const CKyrSmartPtr<IKyrLogOutput>& output);
    // Runs the step with the log's lock held, as the outputs are called: for a change of an output
    // (its place) between two records.
    void WithOutputsLocked(const std::function<void()>& step);
    void AddIgnoreEventSource(int eventSource);
    // Exact, case-sensitive match against the registered names; an unknown name changes nothing.
    void AddIgnoreEventSource(const std::string& name);

    // The registered name of an event source; empty for an unknown id (a negative id also asserts).
    std::string GetEventSourceName(int eventSource);
    // The fixed table's name without any logging (used while formatting, under the log's lock).
    static const char* EventSourceName(int eventSource);

    // Formats into the message and delivers it; false for a null format.
    bool WriteV(IKyrLogOutput::CLogMessage& message, const char* format, va_list args);
    bool WriteVW(IKyrLogOutput::CLogMessage& message, const wchar_t* format, va_list args);
    // Delivers one record (see the class comment).
    virtual void Write(const IKyrLogOutput::CLogMessage& message);

    // The start banner: called once, with the log's lock held, before the first delivered record.
    // It writes its lines through the log like any other records. Null (the default) writes none.
    typedef void (*BannerWriter)(CKyrLog& log);
    static void SetBannerWriter(BannerWriter writer);

    // Program facts kept by the banner.
    void SetProgramInfo(const std::wstring& fileName, int64_t fileSize, const std::wstring& linkTime);
    std::wstring GetProgramFileName() const { return m_programFileName; }
    int64_t GetProgramFileSize() const { return m_programFileSize; }
    std::wstring GetProgramLinkTime() const { return m_programLinkTime; }

private:
    void ReadIgnoreListFromSettings();
    bool RefuseNetWrite();

    // Guarded by m_lock.
    std::vector<CKyrSmartPtr<IKyrLogOutput>> m_outputs;
    std::map<int64_t, std::string> m_eventSourceNames;
    std::vector<int> m_ignoreList;
    bool m_bannerWritten = false;
    std::wstring m_programFileName;
    int64_t m_programFileSize = 0;
    std::wstring m_programLinkTime;

    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
};
