#pragma once
// CKyrTestNodeRecorder: while recording, the test containers (router server and client) note every
// router node they create, with the creating thread, in creation order. The nodes are held weakly:
// a node that died meanwhile reads back as null. Any thread may add; the test starts and reads.

#include <cstdint>
#include <vector>

#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Utils/CKyrWeakPtr.h"

class CKyrTestNodeRecorder
{
public:
    struct SCreated
    {
        uint32_t m_threadId;
        const void* m_address;
        CKyrWeakPtr<CKyrRouterNode> m_node;
    };

    static void Start();
    // Stops recording and hands over what was noted.
    static std::vector<SCreated> Stop();
    // Called by the containers' node factories, on the creating thread.
    static void Add(CKyrRouterNode* node);
};
