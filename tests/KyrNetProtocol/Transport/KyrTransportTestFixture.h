#pragma once
// A fixture with a fake net container, a listening context on a free port of 127.0.0.1 and connected
// pairs of socket contexts (our connection to a server, and the server's accepted context). Completions
// are taken and dispatched by the test itself (Pump), so nothing runs behind its back.

#include <gtest/gtest.h>

#include "KyrNetProtocol/Transport/KyrSocketTools.h"
#include "Utils/CKyrMtEvent.h"
#include "tests/KyrNetProtocol/Transport/KyrTransportFakes.h"
#include "tests/Support/CKyrTestEnv.h"

class TransportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_listening = m_owner.CreateSocketContext(SOCKST_ACCEPT);
        ASSERT_TRUE(m_listening->GetSocket().Bind("127.0.0.1", 0));
        ASSERT_TRUE(m_listening->GetSocket().Listen());
        sockaddr_in address{};
        int length = sizeof(address);
        KyrGetSockName(m_listening->GetSocketHandle(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    void TearDown() override
    {
        m_client = nullptr;
        m_server = nullptr;
        m_listening = nullptr;
        m_owner.Shutdown();
    }

    // A new pair: m_client (CONNECT) connected to m_server (NEW); neither is in the container yet.
    // acceptorWaited: seconds of the clock between the making of m_server and the accept (an
    // acceptor makes its next context before it waits for a client).
    void Connect(double acceptorWaited = 0.0)
    {
        m_client = m_owner.CreateSocketContext(SOCKST_CONNECT);
        CKyrMtEvent abort(true);
        ASSERT_TRUE(m_client->Connect("127.0.0.1", m_port, abort, 5.0f));
        m_server = m_owner.CreateSocketContext(SOCKST_NEW);
        KyrTestEnv().AdvanceTime(acceptorWaited);
        ASSERT_TRUE(m_server->Accept(*m_listening));
    }

    CKyrContextContainer& Contexts() { return *m_owner.GetContextContainer(); }

    // Takes one completion (waiting up to ms) and dispatches it; false when none came.
    bool Pump(DWORD ms = 2000)
    {
        SKyrIOCompletion record;
        record.ok = Contexts().GetIOCP().GetCompletion(record, ms);
        bool got = record.overlapped != nullptr;
        if (got)
            Contexts().ProcessIOCompletion(record);
        return got;
    }

    // Sends a block of size bytes of value fill to node 1.
    bool SendBlock(CKyrSocketContext* context, size_t size, char fill = 'x')
    {
        std::vector<char> data(size, fill);
        return context->Send(data, {1}, 1, false, 0);
    }

    // Reads exactly size bytes from the server context's socket (blocking).
    std::vector<char> ReadServer(size_t size)
    {
        std::vector<char> data(size);
        size_t got = 0;
        while (got < size) {
            int n = m_server->GetSocket().Receive(data.data() + got, static_cast<int>(size - got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        data.resize(got);
        return data;
    }

    CFakeOwner m_owner;
    CKyrSmartPtr<CKyrSocketContext> m_listening;
    CKyrSmartPtr<CKyrSocketContext> m_client;
    CKyrSmartPtr<CKyrSocketContext> m_server;
    int m_port = 0;
};
