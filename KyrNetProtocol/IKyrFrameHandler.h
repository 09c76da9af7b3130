#pragma once
// IKyrFrameHandler: what the frame cutter hands each complete frame to (the router, or a test).
// Called on the thread that runs the cutter; borrowed for the duration of one KyrCutFrames call.

#include "KyrNetProtocol/CKyrRawPacket.h"

class IKyrFrameHandler
{
public:
    // A complete frame whose header has been read; the reader is limited to the frame's data, which
    // the handler reads or skips to its end. False is a protocol error on the socket.
    virtual bool OnFrame(IKyrSocketContextForPackets& socket, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                         CKyrRawPacket::CSerializerRouter& serializer) = 0;
    // A frame was refused before it reached OnFrame (bad size from a client, bad header).
    virtual void OnInvalidFrame(IKyrSocketContextForPackets& socket, const CKyrRawPacket& packet) {}

protected:
    ~IKyrFrameHandler() = default;
};
