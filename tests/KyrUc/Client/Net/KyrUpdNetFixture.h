#pragma once
// A started engine over the doubles (every state handler blocks) for the tests of the engine's
// network side, and an update-server node whose calls are captured as the bytes that would leave
// instead of being sent.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/KyrUc/Client/Storage/KyrStorageTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"

namespace KyrUpdNetTest {

// Records each call (header and arguments) instead of sending it.
template <class TNode> class CCapturing : public TNode
{
public:
    using TNode::TNode;

    bool SendRpc(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_sent.push_back(Bytes(*packet));
        return m_sendResult;
    }
    std::vector<std::vector<char>> Sent()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sent;
    }

    bool m_sendResult = true;

private:
    std::mutex m_mutex;
    std::vector<std::vector<char>> m_sent;
};
typedef CCapturing<CKyrUpdNodeUs> CNodeUs;
typedef CCapturing<CKyrUpdNodeGm> CNodeGm;

class CKyrUpdNetTest : public testing::Test
{
protected:
    using E = CKyrUpdClientEngine;

    void SetUp() override
    {
        KyrUseTestNetLog();
        auto parts = std::make_unique<KyrUpdTest::CFakeParts>();
        m_fakes = parts.get();
        m_engine = new E(std::move(parts));
        m_params = KyrUpdTest::ScriptedParams(m_script);
    }
    void TearDown() override { m_engine->Shutdown(); }

    void Start()
    {
        ASSERT_TRUE(m_engine->StartUpdate(m_params));
        ASSERT_TRUE(m_script.WaitFor(m_script.m_entered, E::LOADING_BUILD_INFO, 1));
    }
    // A bound node with the address.
    CKyrSmartPtr<CNodeUs> MakeNodeUs(int dns = 2)
    {
        CKyrSmartPtr<CNodeUs> node(new CNodeUs(nullptr, nullptr, m_engine.Get()));
        node->Bind();
        node->SetDns(dns);
        return node;
    }
    int Error() { return m_engine->IsErrorDetected() ? m_engine->GetError() : -1; }
    int Logged(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }

    KyrUpdTest::CScript m_script;
    KyrUpdTest::CFakeParts* m_fakes = nullptr;
    CKyrSmartPtr<E> m_engine;
    SKyrUpdClientEngineParams m_params;
};

} // namespace KyrUpdNetTest
