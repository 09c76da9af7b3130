#pragma once
// CKyrTestEnv: the environment every test runs in. Its clock moves only when the test says so, its
// log keeps every record (CKyrTestLogCapture), its settings live in memory, and its root folder is a
// private temporary folder removed with the environment. The test main installs a fresh one for
// each test and fails the test when it logged a "KyrAssert:" line that the test did not expect.
//
// The lock-monitor slots count their calls, and hand them to a lock monitor when a test attaches one.

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Utils/CKyrLog.h"
#include "Utils/CKyrMtLockMonChecker.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrRandom.h"
#include "tests/Support/CKyrTestLogCapture.h"
#include "tests/Support/CKyrTestSettings.h"

// A seeded pseudo-random source, reproducible across runs.
class CKyrTestRandom : public IKyrRandom
{
public:
    explicit CKyrTestRandom(uint32_t seed = 12345) : m_engine(seed) {}
    bool GenRandom(unsigned char* buffer, int size) override;
    int RandomInt(int min, int max) override;
    float RandomFloat() override;
    float RandomFloatRange(float min, float max) override;
    float RandomNormal(float mean, float min, float max) override;
    bool GenerateToken(std::wstring& token) override;

private:
    std::mutex m_mutex;
    std::mt19937 m_engine;
};

class CKyrTestEnv : public IKyrEnv
{
public:
    CKyrTestEnv();
    ~CKyrTestEnv() override;

    // Makes this the process environment and creates its log (the log reads the settings then, so
    // set "Ignore log event sources" before installing when a test needs it).
    void Install();
    // Clears the process environment when it is this one.
    void Uninstall();

    // The test clock.
    void SetTime(double seconds) { m_time.store(seconds); }
    void AdvanceTime(double seconds) { m_time.store(m_time.load() + seconds); }

    CKyrTestLogCapture& Capture() { return *m_capture; }
    CKyrTestSettings& Settings() { return *m_settings; }
    CKyrLog* Log() { return m_log; }
    // Replaces the log (the network tests install one that takes node-aware writes) and gives it the
    // capture output. Call before any other thread logs.
    void SetLog(const CKyrSmartPtr<CKyrLog>& log);

    // Marks "KyrAssert:" lines containing the fragment as expected; returns how many such lines have
    // been logged so far.
    int ExpectKyrAssert(const std::string& fragment);
    // "KyrAssert:" lines that no ExpectKyrAssert fragment covers.
    std::vector<std::string> UnexpectedAsserts();

    double GetAppTime() override { return m_time.load(); }
    double GetTime() override { return m_time.load(); }
    IKyrLog* GetLog() override { return m_log; }
    CKyrSmartPtr<CKyrRefTarget> GetReserved0() override { return nullptr; }
    IKyrSettings* GetSettings() override { return m_settings; }
    int Reserved1(int, int, int) override { return 0; }
    int Reserved2(int) override { return 0; }
    int Reserved3(int) override { return 0; }
    void Reserved4(int) override {}
    void Reserved5(int) override {}
    uint32_t CalcCrc32(const char* text) override;
    const wchar_t* GetRootFolder() override;
    CKyrNetContainer* GetNetContainer() override { return nullptr; }
    IKyrRandom* GetRandom() override { return m_random; }

    // Hands the lock-monitor slots to the checker (null: only counted again). The checker must outlive
    // every lock taken while it was attached.
    void SetLockMonitor(CKyrMtLockMonChecker* checker) { m_lockMonitor.store(checker); }

    void LockMonRegisterThread(const char* threadName) override;
    void* LockMonBeforeLock(const char* function, int line) override;
    void LockMonLocked(void* handle) override;
    void LockMonUnlocked(void* handle) override;
    void StackTracerCheckPoint(const char* function, int line, bool entering) override;

    // Call counts of the lock-monitor and check-point slots.
    std::atomic<int> m_beforeLockCalls{0};
    std::atomic<int> m_lockedCalls{0};
    std::atomic<int> m_unlockedCalls{0};
    std::atomic<int> m_checkPointCalls{0};
    std::vector<std::string> RegisteredThreads();

    // The root folder as a narrow path.
    std::string RootFolderPath();

private:
    std::atomic<double> m_time{1000.0};
    std::atomic<CKyrMtLockMonChecker*> m_lockMonitor{nullptr};
    CKyrSmartPtr<CKyrTestSettings> m_settings;
    CKyrSmartPtr<CKyrTestLogCapture> m_capture;
    CKyrSmartPtr<CKyrLog> m_log;
    CKyrSmartPtr<CKyrTestRandom> m_random;

    std::mutex m_mutex;
    std::vector<std::string> m_expectedAsserts;
    std::vector<std::string> m_registeredThreads;
    std::string m_rootPath;
    std::wstring m_rootWide;
};

// The environment of the running test (installed by the test main).
CKyrTestEnv& KyrTestEnv();

// While it lives no environment is set, as in a program that never sets one: time-outs run on the
// monotonic clock and nothing is logged. Only while no other thread of the test runs.
class CKyrTestNoEnv
{
public:
    CKyrTestNoEnv() : m_env(KyrEnv()) { KyrSetEnv(nullptr); }
    ~CKyrTestNoEnv() { KyrSetEnv(m_env); }
    CKyrTestNoEnv(const CKyrTestNoEnv&) = delete;
    CKyrTestNoEnv& operator=(const CKyrTestNoEnv&) = delete;

    // Returns once the monotonic clock has moved on by seconds (meant for a few milliseconds).
    static void Pass(double seconds);

private:
    IKyrEnv* m_env;
};

// For a failed test's tear-down: with KYR_DUMP_LOG set in the environment, writes the lines the running
// test's log captured to stderr (a loopback test's log is the only record of what the threads did).
void KyrDumpCapturedLogOnRequest();
