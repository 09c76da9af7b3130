// Fuzz target: the frame cutter over a socket in any state. The stream is cut once as a whole and once
// fed in chunks of varying size; both runs must deliver the same frames with the same data and end in
// the same verdict, and a run that ends sound leaves the reader either idle or inside one frame.

#include <cstdlib>
#include <string>
#include <vector>

#include "KyrNetProtocol/KyrFrameCutter.h"
#include "tests/KyrNetProtocol/CKyrTestSocketContext.h"

namespace {

// Records each frame and reads or skips its data.
class CRecorder : public IKyrFrameHandler
{
public:
    bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket& packet, CKyrSerMemReaderDynamic& reader,
                 CKyrRawPacket::CSerializerRouter&) override
    {
        const int size = reader.GetBlockLimit();
        if (size > reader.GetAvailableSize())
            abort(); // a complete frame is buffered whole
        std::string frame = packet.ToLogString();
        if (size > 0) {
            std::vector<char> data(static_cast<size_t>(size));
            if (!reader.Read(data.data(), size))
                abort();
            frame.append(data.begin(), data.end());
        }
        m_frames.push_back(frame);
        return true;
    }
    std::vector<std::string> m_frames;
};

struct SRun
{
    std::vector<std::string> frames;
    bool sound = true;
};

SRun Cut(int state, bool hasNode, int loginType, const uint8_t* data, size_t size, uint8_t chunkSeed)
{
    CKyrTestSocketContext socket(state);
    socket.m_hasRouterNode = hasNode;
    socket.m_cfg.m_iLoginType = loginType;
    CKyrSerMemReaderDynamic reader;
    CRecorder recorder;
    SRun run;
    size_t offset = 0;
    uint32_t lcg = chunkSeed;
    while (offset < size && run.sound) {
        size_t chunk = size - offset;
        if (chunkSeed != 0) {
            lcg = lcg * 1103515245u + 12345u;
            chunk = std::min<size_t>(chunk, 1 + (lcg >> 16) % 23);
        }
        reader.AddData(data + offset, static_cast<int>(chunk));
        offset += chunk;
        run.sound = KyrCutFrames(socket, socket.m_cfg, reader, recorder);
        if (run.sound && reader.IsBlockLimitSet() && !reader.IsSkipPending() &&
            reader.GetAvailableSize() >= reader.GetBlockLimit())
            abort(); // a whole frame left behind
    }
    run.frames = recorder.m_frames;
    if (socket.m_corrupted != (run.sound ? 0 : 1))
        abort();
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kStates[] = {SOCKST_CONNECT, SOCKST_ACCEPT, SOCKST_NEW, SOCKST_READY_TRUSTED,
                                  SOCKST_READY_UNTRUSTED, SOCKST_CORRUPTED_PROTOCOL_SV, SOCKST_AUTH_RECEIVED_HELLO,
                                  SOCKST_OLD_UC_UPDATING};
    const int state = kStates[data[0] & 7];
    const bool hasNode = (data[0] & 8) != 0;
    const int loginType = (data[0] & 16) != 0 ? 2 : 0;
    const SRun whole = Cut(state, hasNode, loginType, data + 2, size - 2, 0);
    const SRun chunked = Cut(state, hasNode, loginType, data + 2, size - 2, data[1] | 1);
    if (whole.sound != chunked.sound || whole.frames != chunked.frames)
        abort();
    return 0;
}
