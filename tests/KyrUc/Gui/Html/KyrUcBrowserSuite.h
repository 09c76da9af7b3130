#pragma once
// The real browser for a suite of page tests: one engine for the whole suite, each test skipped
// (with the reason) where there is no browser, and the engine run until a condition holds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "Platform/Web/CKyrWebChromeCore.h"
#include "tests/Support/KyrTestWait.h"

class CKyrUcBrowserSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (access(KyrWeb::CKyrWebChromeCore::BrowserPath().c_str(), X_OK) != 0)
            return;
        s_core = new KyrWeb::CKyrWebChromeCore(KyrWeb::WebCoreConfig());
    }
    static void TearDownTestSuite()
    {
        delete s_core;
        s_core = nullptr;
    }
    // A fixture's own SetUp calls this first and returns when IsSkipped().
    void SetUp() override
    {
        if (s_core == nullptr)
            GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
    }

    // Runs the engine's update until the condition holds; false after the seconds.
    bool PumpUntil(const std::function<bool()>& condition, double seconds = 30.0)
    {
        return KyrTestWaitUntil(
            [&] {
                s_core->update();
                return condition();
            },
            seconds);
    }

    static inline KyrWeb::CKyrWebChromeCore* s_core = nullptr;
};
