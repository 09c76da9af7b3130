#pragma once
// IKyrLog: the process's log sink, reached through IKyrEnv::GetLog. Every writing slot formats a
// printf-style narrow (or wide) text and returns false for a null format. Any thread may write.
//
// Callers use the macros at the end: they test the environment and its log for null and pass the
// source file and line, as every call site must.

#include <cstdint>

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/IKyrEnv.h"
#include "Platform/KyrLogDefs.h"

#define KYR_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

struct IKyrLog : public CKyrRefTarget
{
    virtual bool WritePlayer(int level, const char* file, int line, int eventSource, uint32_t playerIdLow,
                             uint32_t playerIdHigh, const char* format, ...) KYR_PRINTF_FORMAT(8, 9) = 0;
    virtual bool WriteSource(int level, const char* file, int line, int eventSource, const char* format, ...)
        KYR_PRINTF_FORMAT(6, 7) = 0;
    virtual bool Write(int level, const char* file, int line, const char* format, ...) KYR_PRINTF_FORMAT(5, 6) = 0;
    // Writes that carry a context object (a router node); only the network log implements them.
    virtual bool WriteNet(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                          const char* format, ...) KYR_PRINTF_FORMAT(7, 8) = 0;
    virtual bool WriteNetPlayer(int level, const char* file, int line, int eventSource,
                                CKyrSmartPtr<CKyrRefTarget> context, uint32_t playerIdLow, uint32_t playerIdHigh,
                                const char* format, ...) KYR_PRINTF_FORMAT(9, 10) = 0;
    virtual bool WriteNetW(int level, const char* file, int line, int eventSource, CKyrSmartPtr<CKyrRefTarget> context,
                           const wchar_t* format, ...) = 0;
    virtual bool WriteNetPlayerW(int level, const char* file, int line, int eventSource,
                                 CKyrSmartPtr<CKyrRefTarget> context, uint32_t playerIdLow, uint32_t playerIdHigh,
                                 const wchar_t* format, ...) = 0;
};

// The environment's log, or null.
inline IKyrLog* KyrGetLog()
{
    IKyrEnv* env = KyrEnv();
    return env != nullptr ? env->GetLog() : nullptr;
}

#define KYR_LOG(level, ...)                                                                                            \
    do {                                                                                                               \
        if (IKyrLog* kyrLog_ = KyrGetLog())                                                                            \
            kyrLog_->Write((level), __FILE__, __LINE__, __VA_ARGS__);                                                  \
    } while (0)

#define KYR_LOG_SRC(level, eventSource, ...)                                                                           \
    do {                                                                                                               \
        if (IKyrLog* kyrLog_ = KyrGetLog())                                                                            \
            kyrLog_->WriteSource((level), __FILE__, __LINE__, (eventSource), __VA_ARGS__);                             \
    } while (0)

#define KYR_LOG_NET(level, eventSource, context, ...)                                                                  \
    do {                                                                                                               \
        if (IKyrLog* kyrLog_ = KyrGetLog())                                                                            \
            kyrLog_->WriteNet((level), __FILE__, __LINE__, (eventSource), CKyrSmartPtr<CKyrRefTarget>(context),        \
                              __VA_ARGS__);                                                                            \
    } while (0)

// A failed assertion is logged at error level and execution goes on.
#define KyrAssert(expression)                                                                                          \
    do {                                                                                                               \
        if (!(expression))                                                                                             \
            KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", #expression);                                                      \
    } while (0)
