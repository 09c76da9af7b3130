#pragma once
// CKyrToolEnv: the environment of the command-line tools of tests/Support (the update server
// program and the folder updater) and of the benchmarks that run the servers: a real clock, the
// current folder (or a given one) as the root folder, the process's network log, writing to a file
// when one is named (else nowhere), and the crypto provider's random source (logins need it). Made on
// the main thread before anything logs, published with KyrSetEnv, and cleared before it goes.

#include <cstdio>
#include <mutex>
#include <string>

#include "DbLog/CKyrNetLog.h"
#include "tests/Support/CKyrPlainEnv.h"
#include "Utils/CKyrCryptRandom.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"

class CKyrToolEnv : public CKyrPlainEnv
{
public:
    // root: the root folder (UTF-8); logPath: the log file, empty for none.
    CKyrToolEnv(const std::string& root, const std::string& logPath)
        : CKyrPlainEnv(CKyrStrConversion::Utf8ToWide(root))
    {
        m_log = new CKyrNetLog();
        if (!logPath.empty())
            m_log->AddOutput(new CFileOutput(logPath));
        KyrSetEnv(this);
    }
    ~CKyrToolEnv() override { KyrSetEnv(nullptr); }
    IKyrRandom* GetRandom() override { return m_random.Get(); }

private:
    CKyrSmartPtr<IKyrRandom> m_random{new CKyrCryptRandom()};

    class CFileOutput : public IKyrLogOutput
    {
    public:
        explicit CFileOutput(const std::string& path) : m_file(fopen(path.c_str(), "a")) {}
        ~CFileOutput() override
        {
            if (m_file != nullptr)
                fclose(m_file);
        }
        void Write(const CLogMessage& message) override
        {
            if (m_file == nullptr)
                return;
            const std::string line = CKyrStrConversion::WideToUtf8(message.FormatLine());
            std::lock_guard<std::mutex> guard(m_mutex);
            fputs(line.c_str(), m_file);
            fflush(m_file);
        }

    private:
        std::mutex m_mutex;
        FILE* m_file;
    };
};
