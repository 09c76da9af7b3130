#include "KyrNetProtocol/KyrFrameCutter.h"

#include "KyrNetProtocol/KyrSocketState.h"
#include "Utils/IKyrLog.h"

bool KyrCutFrames(IKyrSocketContextForPackets& socket, const SKyrWireCfg& cfg, CKyrSerMemReaderDynamic& reader,
                  IKyrFrameHandler& handler)
{
    // Bad input from a server is worth a warning; from a client it is an ordinary line.
    CKyrRawPacket::CSerializerRouter serializer(&reader, nullptr, KyrIsServerSocketState(socket.GetState()));
    while (reader.GetAvailableSize() > 0) {
        const int available = reader.GetAvailableSize();
        CKyrRawPacket packet(cfg);
        bool frameComplete = false;
        if (!packet.OnDataReceived(serializer, reader, socket, frameComplete)) {
            handler.OnInvalidFrame(socket, packet);
            socket.SetProtocolIsCorrupted();
            return false;
        }
        if (!frameComplete) {
            // A dropped frame that was skipped whole: the next one may already be buffered.
            // Otherwise the prefix or the frame waits for more bytes, or a skip for the rest.
            if (!reader.IsBlockLimitSet() && reader.GetAvailableSize() < available)
                continue;
            break;
        }
        if (!handler.OnFrame(socket, packet, reader, serializer)) {
            reader.SetError();
            socket.SetProtocolIsCorrupted();
            return false;
        }
        if (reader.IsBlockLimitSet()) {
            if (!reader.IsBlockEnd()) {
                KyrAssert(reader.IsBlockEnd());
                reader.SetError();
                socket.SetProtocolIsCorrupted();
                return false;
            }
            reader.ResetBlockLimit();
        }
    }
    return true;
}
