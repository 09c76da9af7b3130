#pragma once
// A started engine whose every state handler blocks, so that a handler under test can run on the
// test's thread against the engine's real parameters, parts (doubles) and events; errors it reports
// are read back from the engine.

#include <gtest/gtest.h>

#include "Utils/CKyrRegKey.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/Support/CKyrTestEnv.h"

class CKyrUpdHandlerTest : public testing::Test
{
protected:
    using E = CKyrUpdClientEngine;

    CKyrUpdHandlerTest()
    {
        auto parts = std::make_unique<KyrUpdTest::CFakeParts>();
        m_fakes = parts.get();
        m_engine = new E(std::move(parts));
        m_params = KyrUpdTest::ScriptedParams(m_script);
        m_node = new KyrUpdTest::CFakeNodeUs();
    }
    ~CKyrUpdHandlerTest() override { m_engine->Shutdown(); }

    // Starts the engine (its first handler blocks) and binds the node unless told not to.
    void Start(bool bindNode = true)
    {
        ASSERT_TRUE(m_engine->StartUpdate(m_params));
        const bool connectFirst = m_params.m_fastLoginMode || m_params.m_usCfg.m_iLoginType == 2;
        const int first = connectFirst ? E::CONNECTING_TO_US : E::LOADING_BUILD_INFO;
        ASSERT_TRUE(m_script.WaitFor(m_script.m_entered, first, 1));
        if (bindNode)
            m_engine->SetNodeUs(m_node);
    }

    void Run(CKyrUpdClientHandler& handler)
    {
        handler.m_engine = m_engine.Get();
        handler.Execute(m_threadStop.Get());
    }

    // The registry's mark that the redistributable installer already ran.
    static void MarkRedistInstalled()
    {
        CKyrRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall"));
        DWORD state = 1;
        ASSERT_TRUE(key.SetValue("UcInstallState", &state, sizeof(state), REG_DWORD));
    }

    // -1 when no error was recorded.
    int Error() { return m_engine->IsErrorDetected() ? m_engine->GetError() : -1; }
    int Logged(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }

    KyrUpdTest::CScript m_script; // outlives the engine, whose handlers use it
    KyrUpdTest::CFakeParts* m_fakes;
    CKyrSmartPtr<E> m_engine;
    SKyrUpdClientEngineParams m_params;
    CKyrSmartPtr<KyrUpdTest::CFakeNodeUs> m_node;
    CKyrSmartPtr<CKyrMtEvent> m_threadStop{new CKyrMtEvent(true)};
};
