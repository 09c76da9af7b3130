#pragma once
// The node types of the router tree: their short names (log names, settings keys) and which of them
// are trusted (servers) or untrusted (clients and peer launchers). Plain constants and pure functions;
// any thread.

#include "KyrNetProtocol/KyrPacketTypes.h"

// Node types this system uses itself.
constexpr int KYR_NODE_TYPE_GM = 0;
constexpr int KYR_NODE_TYPE_UC = 4;
constexpr int KYR_NODE_TYPE_US = 5;
constexpr int KYR_NODE_TYPE_PPS = 29;
constexpr int KYR_NODE_TYPE_PPC = 30;

// "Gm", "Uc", "Us", ...; "?" for a number outside the table, which therefore never indexes it.
const char* KyrGetNodeTypeName(int nodeType);

// Servers are trusted; types 3, 4, 8, 29, 30 and 35 upwards are client types and untrusted, and so is
// every number that names no node type (a negative one included).
bool KyrIsTrustedNodeType(int nodeType);

// Server types that may ask for an address without a session id: 2, 12, 16, 27 and 33.
bool KyrIsSessionlessNodeType(int nodeType);
