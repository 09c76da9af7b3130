#pragma once
// The reading side of the router's control packets: after the frame cutter has read a control
// packet's header, KyrReadRouterPacket admits the packet by the socket's state (a client may only send
// what its state allows), reads its body, refuses unread bytes and runs the per-type check with its
// log line. The decoded body goes back to the caller, which acts on it (router, start-up steps).
//
// What arrives on a server socket that should not is logged as a warning and accepted without
// effect; a client's bad packet marks its protocol corrupted.
//
// Runs on the I/O worker thread of the socket; no lock is held here.

#include "KyrNetProtocol/CKyrRawPacket.h"
#include "KyrNetProtocol/IKyrSocketContextForPackets.h"
#include "KyrNetProtocol/SKyrRouterPacketBody.h"

// Whether a client may send a packet of this type in this socket state, on a server whose own node
// type is myNodeType (7: a login server takes only the login dialogue; 5: an update server also takes
// UpdGet from a new socket).
bool KyrIsPacketAdmitted(int myNodeType, int state, int packetType);

// Reads the body of the control packet whose header was read; reader is the socket's receive reader
// limited to the frame's data, serializer the router serializer over it. False refuses the packet
// (logged); a refusal of the client's making has already marked its protocol corrupted.
bool KyrReadRouterPacket(IKyrSocketContextForPackets& socket, CKyrSerMemReader& reader,
                         CKyrRawPacket::CSerializerRouter& serializer, const CKyrRawPacket& header,
                         SKyrRouterPacketBody& body);
