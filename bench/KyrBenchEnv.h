#pragma once
// A minimal environment for benchmarks: a real clock, an optional log, no-op lock-monitor hooks.

#include "Platform/KyrClock.h"
#include "Utils/CKyrLog.h"
#include "Utils/IKyrEnv.h"

class CKyrBenchEnv : public IKyrEnv
{
public:
    double GetAppTime() override { return KyrMonotonicSeconds(); }
    double GetTime() override { return KyrMonotonicSeconds(); }
    IKyrLog* GetLog() override { return m_log; }
    CKyrSmartPtr<CKyrRefTarget> GetReserved0() override { return nullptr; }
    IKyrSettings* GetSettings() override { return nullptr; }
    int Reserved1(int, int, int) override { return 0; }
    int Reserved2(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    void Reserved4(int) override {}
    void Reserved5(int) override {}
    uint32_t CalcCrc32(const char*) override { return 0; }
    const wchar_t* GetRootFolder() override { return L"/tmp"; }
    CKyrNetContainer* GetNetContainer() override { return nullptr; }
    IKyrRandom* GetRandom() override { return nullptr; }

    CKyrSmartPtr<CKyrLog> m_log;
};
