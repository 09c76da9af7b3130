#pragma once
// CKyrPlainEnv: the environment of programs outside the test runner (benchmarks, the tools of
// tests/Support, crash children): a real clock, the log a subclass sets, a fixed root folder, and no
// settings, random source or net container. Subclasses override what they need.

#include <string>

#include "Platform/KyrClock.h"
#include "Utils/CKyrLog.h"
#include "Utils/IKyrEnv.h"

class CKyrPlainEnv : public IKyrEnv
{
public:
    explicit CKyrPlainEnv(std::wstring root = L"/tmp") : m_root(std::move(root)) {}

    double GetAppTime() override { return KyrMonotonicSeconds(); }
    double GetTime() override { return KyrMonotonicSeconds(); }
    IKyrLog* GetLog() override { return m_log.Get(); }
    CKyrSmartPtr<CKyrRefTarget> GetReserved0() override { return nullptr; }
    IKyrSettings* GetSettings() override { return nullptr; }
    int Reserved1(int, int, int) override { return 0; }
    int Reserved2(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    void Reserved4(int) override {}
    void Reserved5(int) override {}
    uint32_t CalcCrc32(const char*) override { return 0; }
    const wchar_t* GetRootFolder() override { return m_root.c_str(); }
    CKyrNetContainer* GetNetContainer() override { return nullptr; }
    IKyrRandom* GetRandom() override { return nullptr; }

    CKyrSmartPtr<CKyrLog> m_log;

protected:
    std::wstring m_root;
};
