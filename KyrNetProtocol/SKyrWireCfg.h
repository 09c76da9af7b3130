#pragma once
// SKyrWireCfg: the part of a net container's configuration that the frame, packet and call readers
// consult. The net container copies these fields from its own configuration record (same names);
// readers get it through the socket context or from the router. A plain value; copy freely.

#include "KyrNetProtocol/KyrPacketTypes.h"

struct SKyrWireCfg
{
    // Node type of this side; the admission of client packets treats 7 (a login server) and 5 (an
    // update server) specially.
    int m_iMyNodeType = KYR_DNS_NONE;
    // Connection kind: 0 and 3 upper-node step, 1 login, 2 old-client update (the kind whose server
    // sends the large signed update list).
    int m_iLoginType = 0;
    // Frame limits: before the socket has a router node, and after.
    int m_iNetPacketMaxSize = 1024;
    int m_iNetPacketMaxSizeWithNode = 0x100000;
    // Received RPC calls carry 6-bit class ids instead of 7-bit ones.
    bool m_shortRpcClassIds = false;
    // Received RPC calls are XOR-scrambled per call.
    bool m_scrambleRpcCalls = false;
};
