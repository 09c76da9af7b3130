/*
 * Runs two servers for launcher tests: a game-master container and, connected below it, an update
 * container that answers launchers over loopback. Publish turns a folder into a build image and a
 * map from block hash to file position; GetData reads the blocks from those files later, so the
 * folder must stay as published. The test sets switches that handlers read on other threads:
 * m_mutex guards build, switches and pacing, m_sessionMutex the sessions and the silent point,
 * m_peersMutex the launchers. With a rate cap, GetData queues its work for a pacing thread. Stop
 * ends that thread before it closes the containers.
 */
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrTestWait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Router/CKyrRouterNodes.h"
#include "KyrNetProtocol/Router/CKyrRouterRootNodes.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "KyrNetProtocol/Transport/KyrTransportDefs.h"
#include "Platform/KyrHeap.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "tests/KyrNetProtocol/KyrWireTestUtil.h"
#include "tests/Support/CKyrTestRsaKey.h"
#include "tests/Support/KyrTestFreePort.h"

namespace {

// A batch frame stays well below the frame limit of a socket with a node (1 MiB).
constexpr size_t kMaxBatchBytes = 512 * 1024;
// Units per Data call in a batch.
constexpr size_t kUnitsPerCall = 4;
// The part of a batch that is deflated first to see whether the whole is worth it.
constexpr size_t kZipSample = 4096;
// Freed heap kept for the next request: its blocks are read together (50 blocks of 1 MiB: 50 MiB).
constexpr size_t kKeptHeapBytes = size_t(64) << 20;

// Deflates data at zlib's fastest level into zipped; false when the result would not be smaller,
// and then the batch goes out plain. A sample from the batch's start is tried first, so that an
// incompressible batch (most generated builds) costs a few microseconds instead of a full deflate.
bool ZipIfSmaller(const std::vector<char>& data, std::vector<char>& zipped)
{
    // The full deflate below gets one byte less than the batch as its room, so fewer than two
    // bytes leave nothing to win, and with an empty batch the subtraction would wrap around.
    if (data.size() < 2)
        return false;
    const size_t sample = std::min(data.size(), kZipSample);
    // compressBound covers the worst case for the sample, so compress2 cannot run out of room
    // here. The call then overwrites sampleSize with the size it really reached.
    uLongf sampleSize = compressBound(static_cast<uLong>(sample));
    zipped.resize(sampleSize);
    // The sample has to save more than a sixteenth: of 4096 bytes the deflated form must stay
    // below 4096 - 256 = 3840, otherwise the rest of the batch is not tried.
    if (compress2(reinterpret_cast<Bytef*>(zipped.data()), &sampleSize, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(sample), Z_BEST_SPEED) != Z_OK ||
        sampleSize >= sample - sample / 16)
        return false;
    // The whole batch, into one byte less than the batch: running out of room means not smaller.
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK)
        return false;
    zipped.resize(data.size() - 1);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // avail_in holds the whole batch, so the single deflate call below needs no loop to feed it.
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(zipped.data());
    stream.avail_out = static_cast<uInt>(zipped.size());
    // With Z_FINISH one call takes all the input, and Z_STREAM_END comes back only when the
    // complete stream fitted. Another result here means that the output buffer ran full or the
    // deflate failed.
    const int result = deflate(&stream, Z_FINISH);
    const size_t size = zipped.size() - stream.avail_out;
    // Released before the result is looked at, so that the failing way out frees zlib's state too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return false;
    // Cuts the buffer to the bytes written. On a false return zipped holds leftovers of an
    // attempt, so callers must not use it then.
    zipped.resize(size);
    return true;
}

// Gives a relative path the form used in the build, with backslashes: data/maps/a.bin becomes
// data\maps\a.bin. Publish compares updater files with this form, so both sides go through the
// same replacement.
std::string BuildPath(const std::filesystem::path& relative)
{
    std::string path = relative.generic_string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}


// True once something accepts connections on the port of 127.0.0.1.
bool Accepts(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The probe is a real connection, closed again without a byte sent, so the probed server sees
    // a client come and go for each try.
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(s);
    return connected;
}

// The container's own node in its table, or null while the router, its nodes or the local node do
// not exist yet. Start polls it, so each step has to bear a null.
CKyrSmartPtr<CKyrRouterNode> LocalNode(CKyrNetContainer& container)
{
    CKyrSmartPtr<CKyrRouter> router = container.GetRouter();
    CKyrSmartPtr<CKyrRouterNodes> nodes = router ? router->GetNodes() : nullptr;
    return nodes ? nodes->GetLocalNode() : nullptr;
}

} // namespace

// ---- game-master server ----

class CKyrTestUpdateServer::CGmContainer : public CKyrNetContainer
{
public:
    // The game-master's table: the update server below it passes on the requests of its launchers,
    // whose sessions this test server takes as they come.
    class CNodes : public CKyrRouterRootNodes
    {
    public:
        using CKyrRouterRootNodes::CKyrRouterRootNodes;
        // A client's walk up its chain of upper nodes ends at address 0 (servers mark the top that
        // way), so the game-master server, which must be in the launcher's chain, takes the first
        // address of its own table instead.
        bool AddLocalNode(int dns, int64_t accountId, int64_t ssnId) override
        {
            return CKyrRouterRootNodes::AddLocalNode(dns == 0 ? GetDnsTable().GetNewDns() : dns, accountId, ssnId);
        }
        bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                            CKyrRouterNode* parent) override
        {
            // The first request on a socket comes before the socket has a node and takes the usual
            // path. On a socket that already has one, the request is passed on for a launcher
            // further down, which gets a fresh address below parent without a look at its session.
            if (!socket->GetRouterNode())
                return CKyrRouterRootNodes::OnRequestedDns(socket, request, parent);
            CKyrSmartPtr<CKyrRouterNode> node;
            AddNode(GetDnsTable().GetNewDns(), parent->GetDns(), request.m_int1, -1, request.m_int64a, socket,
                    request.m_text, node);
            return true;
        }
    };

    // A node of the game-master's table other than its own: carries the answer.
    class CClientNode : public CKyrRouterNode, public CKyrRpc::CGmUc<CClientNode, 0>
    {
    public:
        CClientNode(CKyrRouterNodes* nodes, int nodeType, CKyrNetContainer* container)
            : CKyrRouterNode(nodes, nodeType), CKyrRpc::CGmUc<CClientNode, 0>(container)
        {
        }
    };

    // Receives the launchers' calls to the game-master (side 1 of the call class), while
    // CClientNode is side 0 of the opposite class and sends the replies.
    class CImpl : public CKyrRefTarget, public CKyrRpc::CUcGm<CClientNode, 1>
    {
    public:
        CImpl(CGmContainer* container) : CKyrRpc::CUcGm<CClientNode, 1>(container), m_gm(container) {}
        bool GetServers(CClientNode* sender) override
        {
            CKyrTestUpdateServer& server = *m_gm->m_server;
            // Recorded before the silent and hold checks, so a test can see that the request
            // arrived even when no answer follows.
            server.m_calls.Add("GetServers()");
            if (server.IsSilentAt("GetServers"))
                return true;
            CKyrSmartPtr<CClientNode> node(sender);
            // The answer may run long after this handler has returned, so it keeps the node alive
            // by a smart pointer. It reads m_servers when it runs: a SetServers between the
            // request and SendHeldServers still shows in the reply.
            auto answer = [&server, node] {
                SKyrTestServers s;
                {
                    std::lock_guard<std::mutex> guard(server.m_mutex);
                    // Copied out so that the reply is sent without m_mutex held.
                    s = server.m_servers;
                }
                return node->SendGetServersReply(s.m_rcHost, s.m_rcPort, s.m_ssHost, s.m_ssPort, s.m_csHost,
                                                 s.m_csPort, s.m_gamePipeNumber, s.m_gamePipeText);
            };
            {
                // The scope ends before the direct call below, because the answer locks m_mutex
                // itself and a std::mutex must not be locked twice by one thread.
                std::lock_guard<std::mutex> guard(server.m_mutex);
                if (server.m_holdServers) {
                    server.m_heldServers.push_back(answer);
                    return true;
                }
            }
            return answer();
        }

    private:
        CGmContainer* m_gm;
    };

    class CHandler : public CKyrRpcHandler
    {
    public:
        CHandler(CGmContainer* container) : CKyrRpcHandler(container), m_impl(new CImpl(container)) {}
        // Picks the implementation by call class. Other classes get null, as this server
        // implements just the one.
        CKyrRpcOwner* GetRpcImpl(int classId) override
        {
            return classId == CKyrRpc::CUcGm<CClientNode, 1>::RPC_CLASS_ID ? m_impl.Get() : nullptr;
        }

    private:
        CKyrSmartPtr<CImpl> m_impl;
    };

    explicit CGmContainer(CKyrTestUpdateServer* server) : m_server(server) {}
    // Closes while this class is still whole: once the derived destructor is over, virtual calls
    // would reach the base versions instead of the overrides here.
    ~CGmContainer() override { CloseConnection(); }

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override
    {
        // The container's own node needs no reply calls and stays the base kind. Nodes of the
        // other types become CClientNode, which the handler's implementation takes as sender.
        if (nodeType == GetCfg().m_iMyNodeType)
            return CKyrNetContainer::CreateNode(owner, nodeType);
        CKyrSmartPtr<CClientNode> node(new CClientNode(owner, nodeType, this));
        // The node is its own transport for the calls it sends, so SendGetServersReply goes out
        // through the node itself.
        node->SetRpcTransport(node.Get());
        return node.Get();
    }
    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override
    {
        return new CNodes(upperSocket, this);
    }
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override { return new CHandler(this); }

    // Not owned. The server holds the containers and closes them in Stop, which its destructor
    // calls, so handlers can use this pointer while the container is open.
    CKyrTestUpdateServer* const m_server;
};

// ---- update server ----

class CKyrTestUpdateServer::CUsContainer : public CKyrNetContainer
{
public:
    // A launcher's node on the update server: carries the server's calls, collected into a batch
    // while one is open.
    class CClientNode : public CKyrRouterNode, public CKyrRpc::CUsUc<CClientNode, 0>
    {
    public:
        CClientNode(CKyrRouterNodes* nodes, int nodeType, CUsContainer* container)
            : CKyrRouterNode(nodes, nodeType), CKyrRpc::CUsUc<CClientNode, 0>(container)
        {
        }
        // Only the batching thread's calls are collected: a reply another thread sends meanwhile
        // (UploadCrashDumpsReply from a worker) goes out at once, since the batch may already have
        // been taken and sent.
        bool SendRpc(const CKyrSmartPtr<CKyrSerMemWriterDynamic>& packet) override
        {
            {
                // Both the flag and the thread are compared under the lock, because SetBatching
                // may change them from another thread at the same time.
                std::lock_guard<std::mutex> guard(m_batchMutex);
                if (m_batching && m_batchThread == std::this_thread::get_id()) {
                    m_batch.push_back(Bytes(*packet));
                    // True here means collected, not sent. Whether the call really goes out shows
                    // later, when SendBatch sends the frame.
                    return true;
                }
            }
            return CKyrRouterNode::SendRpc(packet);
        }
        // Opens a batch for the calling thread, or closes it (what was not taken is dropped: its
        // sending failed).
        void SetBatching(bool batching)
        {
            // The thread id is stored with the flag, so the thread that opens the batch must also
            // be the one that sends the units. Closing resets it to the id that belongs to no
            // thread.
            std::lock_guard<std::mutex> guard(m_batchMutex);
            m_batching = batching;
            m_batchThread = batching ? std::this_thread::get_id() : std::thread::id();
            if (!batching)
                m_batch.clear();
        }
        // Hands over the collected calls and leaves an empty list behind, while batching stays on.
        // GetData can therefore send several frames within one open batch.
        std::vector<std::vector<char>> TakeBatch()
        {
            std::lock_guard<std::mutex> guard(m_batchMutex);
            std::vector<std::vector<char>> batch;
            batch.swap(m_batch);
            return batch;
        }
        void OnInitialized() override
        {
            CKyrTestUpdateServer& server = *m_usContainer->m_server;
            {
                // Taken under the node's lock: a lock of its own, which nothing else holds while it
                // takes a node's.
                std::lock_guard<std::mutex> guard(server.m_sessionMutex);
                // The session is stored before the connection is counted, so whoever sees the new
                // count also finds the session in SessionIds.
                server.m_sessionIds.push_back(GetSsnId());
            }
            ++server.m_connections;
        }
        // A launcher whose link is lost is no peer any more.
        void OnDisconnected(int) override
        {
            CKyrTestUpdateServer& server = *m_usContainer->m_server;
            std::lock_guard<std::mutex> guard(server.m_peersMutex);
            // Removes the entry by address; a launcher that never reported a mode has none, and
            // erase then does nothing.
            server.m_launchers.erase(GetDns());
        }

        // Set once after construction.
        CUsContainer* m_usContainer = nullptr;
        // While the worker that runs the node's GetData batches, the calls sent on the node are
        // collected; one batch at a time.
        std::mutex m_batchMutex;
        bool m_batching = false;
        std::thread::id m_batchThread;
        std::vector<std::vector<char>> m_batch;
    };

    // Answers the launchers' calls to the update server. The handlers may run on several workers
    // at once, so shared state is copied under its lock and replies go out after the lock is
    // released where possible.
    class CImpl : public CKyrRefTarget, public CKyrRpc::CUcUs<CClientNode, 1>
    {
    public:
        CImpl(CUsContainer* container) : CKyrRpc::CUcUs<CClientNode, 1>(container), m_us(container) {}

        bool UpdateError(CClientNode* sender, CKyrRpcArgs::CUsLogFile log) override
        {
            Server().m_calls.Add("UpdateError(" + log.m_fileName + ")");
            return true;
        }
        bool CancelDownload(CClientNode* sender) override
        {
            Server().m_calls.Add("CancelDownload()");
            // A silent server still reports the call as handled, so the launcher merely gets no
            // answer and keeps its connection.
            return Server().IsSilentAt("CancelDownload") || sender->SendCancelDownloadReply();
        }
        bool UploadCrashDumps(CClientNode* sender, std::vector<CKyrRpcArgs::CUsCrashDump> dumps,
                              std::vector<CKyrRpcArgs::CUsLogFile> logs, CKyrRpcArgs::CUsUserSysInfo sysInfo,
                              CKyrRpcArgs::CUsUpdaterInfo updaterInfo) override
        {
            CKyrTestUpdateServer& server = Server();
            bool answer = false;
            {
                // A later upload replaces the earlier one. The data is stored before the call is
                // recorded below, so a test that waits for the recorded call finds the dumps and
                // logs in place.
                std::lock_guard<std::mutex> guard(server.m_mutex);
                server.m_dumps = dumps;
                server.m_logs = logs;
                server.m_updaterInfo = updaterInfo;
                server.m_sysInfo = sysInfo;
                answer = server.m_answerUploads;
            }
            server.m_calls.Add("UploadCrashDumps(dumps " + std::to_string(dumps.size()) + ", logs " +
                               std::to_string(logs.size()) + ")");
            // The tests run from left to right: with uploads left unanswered, IsSilentAt is not
            // asked, so a silent point set at this call is not reached.
            return !answer || server.IsSilentAt("UploadCrashDumps") || sender->SendUploadCrashDumpsReply();
        }
        bool GetBuildInfo(CClientNode* sender, std::vector<CKyrRpcArgs::CUpdatableApplication> applications,
                          CKyrRpcArgs::CUsHash hash) override
        {
            CKyrTestUpdateServer& server = Server();
            if (server.IsSilentAt("GetBuildInfo"))
                return true;
            std::string ids;
            // Joins the ids with commas, so applications 7 and 9 with a 20-byte hash are recorded
            // as GetBuildInfo(7,9;hash 20).
            for (const CKyrRpcArgs::CUpdatableApplication& app : applications)
                ids += (ids.empty() ? "" : ",") + std::to_string(app.m_updAppId);
            server.m_calls.Add("GetBuildInfo(" + ids + ";hash " + std::to_string(hash.m_hash.size()) + ")");
            CKyrSmartPtr<CClientNode> node(sender);
            // Captures the node and the hash by value, since a held answer runs from Publish,
            // after this call's arguments are gone. The image is looked up when the answer runs,
            // so it is that of the build just published.
            auto answer = [&server, node, hash] {
                std::vector<char> image;
                bool current = false;
                {
                    std::lock_guard<std::mutex> guard(server.m_mutex);
                    // An answer set by the test goes out as it is, without a comparison with the
                    // launcher's hash.
                    if (server.m_buildInfoAnswer) {
                        image = *server.m_buildInfoAnswer;
                    } else {
                        // A launcher that already holds this image is told so and gets empty data.
                        // An empty hash means that it has none, and then the image is sent.
                        current = !hash.m_hash.empty() && hash.m_hash == server.m_imageHash;
                        if (!current)
                            image = server.m_image;
                    }
                }
                CKyrRpcArgs::CUsBuildInfo buildInfo;
                buildInfo.m_data = std::move(image);
                return node->SendBuildInfo(current, buildInfo, std::vector<CKyrRpcArgs::CNetAddress>());
            };
            {
                // Nothing is published yet (a server that listens before it publishes): the answer
                // waits for the build.
                std::lock_guard<std::mutex> guard(server.m_mutex);
                // The check and the push share the lock under which Publish swaps in the image and
                // takes the held list, so a request either sees the new image or is among those
                // Publish answers.
                if (server.m_image.empty() && !server.m_buildInfoAnswer) {
                    server.m_heldBuildInfo.push_back(answer);
                    return true;
                }
            }
            return answer();
        }
        bool SetMyMode(CClientNode* sender, bool running, bool accepting, std::string address, int port,
                       bool mapped) override
        {
            Server().m_calls.Add("SetMyMode(" + std::to_string(running) + "," + std::to_string(accepting) + "," +
                                 address + "," + std::to_string(port) + "," + std::to_string(mapped) + ")");
            // The mapped flag is recorded above but has no part in choosing peers.
            return m_us->PeerModeChanged(sender, running, accepting, address, port);
        }
        bool GetMorePeers(CClientNode* sender) override
        {
            Server().m_calls.Add("GetMorePeers()");
            std::vector<CKyrRpcArgs::CNetAddress> peers;
            {
                // PeersFor relies on its caller to hold m_peersMutex. The list is a copy, so the
                // reply is sent unlocked.
                std::lock_guard<std::mutex> guard(Server().m_peersMutex);
                peers = Server().PeersFor(sender->GetDns());
            }
            return m_us->SendPeers(sender, peers);
        }
        bool Statistics(CClientNode* sender, int a, int b) override
        {
            Server().m_calls.Add("Statistics(" + std::to_string(a) + "," + std::to_string(b) + ")");
            // The second number is how many further launchers the sender wants to hear from; the
            // first is merely recorded.
            return m_us->PeerWantsIncoming(sender, b);
        }
        bool GetData(CClientNode* sender, std::vector<CKyrRpcArgs::CUsTransferUnitInfo> requests, bool flag) override
        {
            CKyrTestUpdateServer& server = Server();
            CKyrSmartPtr<CClientNode> held(sender);
            // On the pacing thread this is a queued request coming back through GetData: it was
            // recorded when it arrived and must not be queued again.
            if (!server.OnPacingThread()) {
                server.m_calls.Add("GetData(" + std::to_string(requests.size()) + ")");
                // Capped: block by block, the launchers in turn (a request cut short by the server's
                // stop is not answered).
                bool paced = false;
                for (const CKyrRpcArgs::CUsTransferUnitInfo& request : requests) {
                    // Each requested block becomes an answer of its own, so a launcher that asks
                    // for 50 blocks cannot keep the others waiting for all of them. The call
                    // stands left of the || so that it runs for every request, even when an
                    // earlier one was queued.
                    paced = server.QueuePacedAnswer(sender, [this, held, request, flag] {
                        GetData(held.Get(), std::vector<CKyrRpcArgs::CUsTransferUnitInfo>{request}, flag);
                    }) || paced;
                }
                if (paced)
                    return true;
            }
            // A dropped connection's queued answers go with it (each holds the node: freed unlocked).
            std::deque<std::function<void()>> dropped;
            {
                std::lock_guard<std::mutex> guard(server.m_mutex);
                // Set by BeforeUnitSent when the count of DropAfterUnits runs out, and used up
                // here, so the drop happens once and at the start of a later request rather than
                // in the middle of an answer.
                if (server.m_dropPending) {
                    // The units sent so far have reached the launcher: it asks for more only then.
                    server.m_dropPending = false;
                    KYR_LOG(KYR_LOG_LINE, "Test update server: the connection is dropped on command");
                    if (CKyrSmartPtr<CKyrSocketContext> transport = sender->GetTransport()) {
                        if (CKyrSmartPtr<CKyrContextContainer> contexts = m_us->GetContextContainer())
                            contexts->CloseContext(transport.Get(), KYR_DR_SERVER_COMMAND);
                    }
                    // Queued answers of this launcher would only hold its node and use up turns.
                    // They move into dropped, which lives outside the locked scope and so is freed
                    // after m_mutex is released.
                    server.DropPacedAnswers(sender, dropped);
                    return true;
                }
                // IsSilentAt is called with m_mutex held, which works because it locks
                // m_sessionMutex. Code that holds m_sessionMutex must therefore not go on to take
                // m_mutex.
                if (!server.m_answerData || server.IsSilentAt("GetData"))
                    return true;
            }
            // Single calls, an RpcBatch, a zipped RpcBatch, in turn (without the zipped one when it is
            // switched off).
            bool zip = true;
            {
                std::lock_guard<std::mutex> guard(server.m_mutex);
                zip = server.m_zipBatches;
            }
            // The counter runs over the requests of all launchers: 0, 1, 2, 3 give modes 0, 1, 2,
            // 0 with zipping on and 0, 1, 0, 1 without. Mode 0 sends single calls, 1 a plain
            // batch, 2 a zipped one. Under a rate cap each queued block counts as a request.
            const int mode = server.m_dataCalls++ % (zip ? 3 : 2);
            std::vector<CKyrRpcArgs::CUsTransferUnit> call;
            size_t batchBytes = 0;
            // Sends the units gathered in call as one Data call. Inside an open batch the node
            // collects it instead of sending. An empty list counts as success, so the final flush
            // may find nothing to do.
            auto flushCall = [&] {
                if (call.empty())
                    return true;
                // Adds up the size before the units are moved away, with 32 bytes on top of the
                // data of each.
                for (const auto& unit : call)
                    batchBytes += unit.m_data.size() + 32;
                // The units move into the call's arguments; the serializer copies them once.
                const bool sent = sender->SendData(std::move(call));
                // A moved-from vector is valid but its content is unspecified, so it is cleared
                // before it is filled again.
                call.clear();
                return sent;
            };
            // Ends the current call, then sends what the node has collected as one frame. The
            // order matters: units still in call would otherwise miss the frame.
            auto flushBatch = [&] {
                if (!flushCall())
                    return false;
                if (mode == 0)
                    return true;
                const std::vector<std::vector<char>> entries = sender->TakeBatch();
                // The next frame starts from zero; without this reset each later call would
                // trigger a frame of its own.
                batchBytes = 0;
                return entries.empty() || m_us->SendBatch(sender, mode == 2, entries);
            };
            // Opened for modes 1 and 2, and closed below on the way out of the sending loop, also
            // after a failed send.
            sender->SetBatching(mode != 0);
            // The units to send, as (request, unit index): block after block, or, interleaved, the
            // first unit of every block, then the second of every block, and so on.
            const size_t requested = requests.size();
            int withhold = 0;
            {
                std::lock_guard<std::mutex> guard(server.m_mutex);
                withhold = server.m_withholdRepeats;
                // Used up at once, even if every block of the build is among the requests and so
                // none is left to add.
                if (server.m_sendUnrequested) {
                    server.m_sendUnrequested = false;
                    for (const auto& [hash, source] : server.m_blocks) {
                        auto named = [&](const CKyrRpcArgs::CUsTransferUnitInfo& r) { return r.m_hash == hash; };
                        if (std::none_of(requests.begin(), requests.end(), named)) {
                            requests.push_back(CKyrRpcArgs::CUsTransferUnitInfo());
                            requests.back().m_hash = hash;
                            // A negative index asks for all units of the block, as it does in a
                            // launcher's request.
                            requests.back().m_transferUnitIndex = -1;
                            break;
                        }
                    }
                }
            }
            std::vector<std::vector<char>> blocks(requests.size());
            std::vector<std::pair<size_t, int>> order;
            int unitSize = 0;
            int maxUnits = 0;
            std::vector<int> unitCounts(requests.size(), 0);
            for (size_t r = 0; r < requests.size(); ++r) {
                // An unknown block keeps a unit count of 0, so nothing of it is sent while the
                // other blocks of the request still are.
                if (!server.ReadBlock(requests[r].m_hash, blocks[r], unitSize)) {
                    KYR_LOG(KYR_LOG_WARNING, "Test update server: unknown block requested");
                    continue;
                }
                // Rounds up: 100000 bytes in units of 32768 give (100000 + 32767) / 32768 = 4
                // units, the last with 1696 bytes. While last units are withheld the count is one
                // less, here 3, so index 3 never goes out.
                unitCounts[r] = static_cast<int>((blocks[r].size() + unitSize - 1) / unitSize) - (withhold > 0 ? 1 : 0);
                maxUnits = std::max(maxUnits, unitCounts[r]);
            }
            bool interleave = false;
            {
                std::lock_guard<std::mutex> guard(server.m_mutex);
                interleave = server.m_interleave;
            }
            // Withholding with 2 repeats sends the shortened blocks twice over; without it the
            // round runs once.
            for (int repeat = 0; repeat < std::max(withhold, 1); ++repeat) {
                // The loops change roles with the order. For block A of 3 units and B of 2, plain
                // order gives A0 A1 A2 B0 B1, interleaved A0 B0 A1 B1 A2. The inner bound is the
                // largest count, so the test below skips indices a shorter block does not have.
                for (int outer = 0; outer < (interleave ? maxUnits : static_cast<int>(requests.size())); ++outer) {
                    for (int inner = 0; inner < (interleave ? static_cast<int>(requests.size()) : maxUnits); ++inner) {
                        const size_t r = static_cast<size_t>(interleave ? inner : outer);
                        const int index = interleave ? outer : inner;
                        const int wanted = requests[r].m_transferUnitIndex;
                        if (index < unitCounts[r] && (wanted < 0 || wanted == index))
                            order.emplace_back(r, index);
                    }
                }
            }
            bool sound = true;
            for (const auto& [r, index] : order) {
                const std::vector<char>& block = blocks[r];
                CKyrRpcArgs::CUsTransferUnit unit;
                unit.m_hash = requests[r].m_hash;
                unit.m_transferUnitIndex = index;
                const size_t begin = static_cast<size_t>(index) * static_cast<size_t>(unitSize);
                // The end is capped at the block's size, as the last unit may be shorter than the
                // others.
                unit.m_data.assign(block.begin() + static_cast<long>(begin),
                                   block.begin() + static_cast<long>(std::min(block.size(), begin + unitSize)));
                // Comes before the unit is counted and moved: this is where the rate cap waits and
                // where a unit may be corrupted, and both need the data still in unit.
                server.BeforeUnitSent(index, unit.m_data);
                server.m_unitBytesSent += static_cast<int64_t>(unit.m_data.size());
                ++(r < requested ? server.m_unitsSent : server.m_unrequestedUnitsSent);
                call.push_back(std::move(unit));
                // Single mode sends after each unit. In a batch four units share a call, so the
                // frames hold several calls of several units.
                if (mode == 0 || call.size() >= kUnitsPerCall)
                    sound = flushCall();
                // batchBytes grows only when a call is flushed, so a frame may pass the limit by
                // less than one call. With 64 KiB units a call counts 4 * (65536 + 32) = 262272
                // bytes, and the second brings 524544, over the limit of 524288, and sends the
                // frame.
                if (sound && mode != 0 && batchBytes >= kMaxBatchBytes)
                    sound = flushBatch();
                if (!sound)
                    break;
            }
            // Sends what the loop left over: fewer than four units in call, or a batch below the
            // limit. After a failed send it is skipped, and closing the batch drops the rest.
            if (sound)
                flushBatch();
            sender->SetBatching(false);
            return true;
        }

    private:
        CKyrTestUpdateServer& Server() { return *m_us->m_server; }
        CUsContainer* m_us;
    };

    class CHandler : public CKyrRpcHandler
    {
    public:
        CHandler(CUsContainer* container) : CKyrRpcHandler(container), m_impl(new CImpl(container)) {}
        CKyrRpcOwner* GetRpcImpl(int classId) override
        {
            return classId == CKyrRpc::CUcUs<CClientNode, 1>::RPC_CLASS_ID ? m_impl.Get() : nullptr;
        }
        // The launcher's GetServers passes on to the game-master server above.
        bool OnTransitRpc(CKyrRouterNode* sender, int classId, int proc, CKyrRouterNode* target) override
        {
            // Launchers call the game-master through this server, so this class has to be let
            // through. The decision on other classes stays with the base handler.
            if (classId == CKyrRpc::CUcGm<CGmContainer::CClientNode, 0>::RPC_CLASS_ID)
                return true;
            return CKyrRpcHandler::OnTransitRpc(sender, classId, proc, target);
        }

    private:
        CKyrSmartPtr<CImpl> m_impl;
    };

    // The update server's table: with admission on, a launcher whose session no login issued gets
    // no node, and its connection is closed.
    class CNodes : public CKyrRouterNodes
    {
    public:
        CNodes(CKyrSocketContext* upperSocket, CUsContainer* container)
            : CKyrRouterNodes(upperSocket, container), m_usContainer(container)
        {
        }
        bool OnRequestedDns(CKyrSocketContext* socket, const SKyrRouterPacketBody& request,
                            CKyrRouterNode* parent) override
        {
            // A silent server reports the request as handled, so the connection stays open while
            // the launcher waits for its node.
            if (m_usContainer->m_server->m_silent.load()) {
                KYR_LOG(KYR_LOG_LINE, "Test update server: silent, the node request is not answered");
                return true;
            }
            // The session is checked only while the socket has no node, that is at the launcher's
            // first request on it. Admits also records a refused session for RefusedSessions.
            if (!socket->GetRouterNode() && !m_usContainer->m_server->Admits(request.m_int64a)) {
                KYR_LOG(KYR_LOG_LINE, "Test update server: session %lld refused, no login issued it", static_cast<long long>(request.m_int64a));
                return false;
            }
            return CKyrRouterNodes::OnRequestedDns(socket, request, parent);
        }

    private:
        CUsContainer* m_usContainer;
    };

    explicit CUsContainer(CKyrTestUpdateServer* server) : m_server(server) {}
    // Closes here and not in the base destructor, because the overrides of this class are gone by
    // then.
    ~CUsContainer() override { CloseConnection(); }

    CKyrSmartPtr<CKyrRouterNodes> CreateRouterNodes(CKyrSocketContext* upperSocket) override
    {
        return new CNodes(upperSocket, this);
    }

    CKyrSmartPtr<CKyrRouterNode> CreateNode(CKyrRouterNodes* owner, int nodeType) override
    {
        // Launchers get the node that can batch; other types, such as the server's own node and
        // its upper one, stay the base kind.
        if (nodeType != KYR_NODE_TYPE_UC)
            return CKyrNetContainer::CreateNode(owner, nodeType);
        CKyrSmartPtr<CClientNode> node(new CClientNode(owner, nodeType, this));
        // Set before the node is handed out, since OnInitialized and OnDisconnected go through it
        // to the server.
        node->m_usContainer = this;
        node->SetRpcTransport(node.Get());
        return node.Get();
    }
    CKyrSmartPtr<CKyrRpcHandler> CreateRpcHandler() override { return new CHandler(this); }

    // Keeps or forgets the launcher's mode; a launcher in client mode gets the known peer servers.
    bool PeerModeChanged(CClientNode* sender, bool running, bool accepting, const std::string& address, int port)
    {
        std::vector<CKyrRpcArgs::CNetAddress> peers;
        {
            std::lock_guard<std::mutex> guard(m_server->m_peersMutex);
            const int dns = sender->GetDns();
            if (!running) {
                // A launcher that stopped running is forgotten and gets no reply. The same goes
                // for one that disconnects, through OnDisconnected.
                m_server->m_launchers.erase(dns);
                return true;
            }
            // Creates the entry at the first report and overwrites it later, so a launcher that
            // changes its mode keeps a single entry.
            SLauncher& launcher = m_server->m_launchers[dns];
            launcher.m_node = CKyrSmartPtr<CKyrRouterNode>(sender);
            launcher.m_serving = accepting;
            launcher.m_address = address;
            launcher.m_port = port;
            // A launcher that serves needs no peers itself and is only offered to others.
            if (accepting)
                return true;
            peers = m_server->PeersFor(dns);
        }
        // Sent after the lock is released, and also when the list is empty, so a launcher in
        // client mode gets an answer either way.
        return SendPeers(sender, peers);
    }
    // Sends the peer server's address to up to extra launchers in client mode.
    bool PeerWantsIncoming(CClientNode* sender, int extra)
    {
        std::vector<CKyrSmartPtr<CClientNode>> receivers;
        CKyrRpcArgs::CNetAddress address;
        {
            std::lock_guard<std::mutex> guard(m_server->m_peersMutex);
            auto caller = m_server->m_launchers.find(sender->GetDns());
            // Only a known launcher that serves can ask for incoming peers, since the address
            // handed out is the one it reported. Otherwise nothing is sent and the call still
            // counts as handled.
            if (extra <= 0 || caller == m_server->m_launchers.end() || !caller->second.m_serving)
                return true;
            address.m_host = caller->second.m_address;
            address.m_port = caller->second.m_port;
            for (const auto& [dns, launcher] : m_server->m_launchers) {
                if (static_cast<int>(receivers.size()) >= extra)
                    break;
                // Locking the entry's pointer yields null when the node is gone; such an entry is
                // skipped and does not count towards extra. The receivers then hold their nodes
                // until the sending below is over.
                CKyrSmartPtr<CKyrRouterNode> node = launcher.m_node.Lock();
                // The cast is sound because PeerModeChanged, which fills the entries, stores
                // nothing but a CClientNode.
                if (dns != sender->GetDns() && !launcher.m_serving && node)
                    receivers.push_back(static_cast<CClientNode*>(node.Get()));
            }
        }
        for (const CKyrSmartPtr<CClientNode>& receiver : receivers)
            SendPeers(receiver.Get(), {address});
        return true;
    }
    bool SendPeers(CClientNode* receiver, const std::vector<CKyrRpcArgs::CNetAddress>& peers)
    {
        std::string line;
        for (const CKyrRpcArgs::CNetAddress& peer : peers)
            line += (line.empty() ? "" : ",") + peer.m_host + ":" + std::to_string(peer.m_port);
        // Recorded as Peers(host:port,host:port) to address, before sending, so the line also
        // stands when the send fails.
        m_server->m_peersSent.Add("Peers(" + line + ") to " + std::to_string(receiver->GetDns()));
        return receiver->SendPeers(peers);
    }

    // Packs collected calls into one frame and sends it to the launcher. The plain and zipped
    // counters tell how the frame really went out: a batch meant to be zipped that would not get
    // smaller counts as plain.
    bool SendBatch(CClientNode* node, bool zipped, const std::vector<std::vector<char>>& entries)
    {
        CKyrSmartPtr<CKyrRouterNode> local = LocalNode(*this);
        CKyrSmartPtr<CKyrSocketContext> transport = node->GetTransport();
        // Without the server's own node there is no source address, and without a transport the
        // launcher has gone; false then stops GetData's loop.
        if (entries.empty() || !local || !transport)
            return false;
        const int dst = node->GetDns();
        const std::vector<char> data = BatchData(entries);
        bool broken = false;
        {
            std::lock_guard<std::mutex> guard(m_server->m_mutex);
            // Reads and clears the switch in one step, so just one batch is broken. It applies to
            // whichever batch comes next, also one that was to go out plain.
            std::swap(broken, m_server->m_breakZip);
        }
        std::vector<char> deflated;
        std::vector<char> frame;
        if (broken) {
            // Announces one byte less than the batch holds: the inflation cannot end where it should.
            frame = ZippedBatchFrame(dst, local->GetDns(), data, static_cast<int>(data.size()) - 1);
            ++m_server->m_zippedBatches;
        } else if (zipped && ZipIfSmaller(data, deflated)) {
            CKyrRawPacket header{SKyrWireCfg()};
            header.m_packetType = KYR_PACK_RPC_BATCH_ZIPPED;
            header.m_dstDns = dst;
            header.m_srcDns = local->GetDns();
            // The receiver learns from this how much the deflated data must inflate to.
            header.m_uncompressedSize = static_cast<int>(data.size());
            frame = FrameOf(header, deflated);
            ++m_server->m_zippedBatches;
        } else {
            frame = BatchFrame(dst, local->GetDns(), data);
            ++m_server->m_plainBatches;
        }
        return transport->Send(frame, {dst}, static_cast<int>(entries.size()));
    }

    CKyrTestUpdateServer* const m_server;
};

// ---- the server ----

CKyrTestUpdateServer::CKyrTestUpdateServer() : m_key(new CKyrTestRsaKey(2048)) {}

CKyrTestUpdateServer::~CKyrTestUpdateServer() { Stop(); }

// Makes the build from a folder and puts it in place only when every step has succeeded; on a
// failure the build published before stays. The folder is read again for each block requested, so
// it must not change afterwards.
bool CKyrTestUpdateServer::Publish(const std::string& folder, const SKyrTestPublishCfg& cfg)
{
    namespace fs = std::filesystem;
    // No launcher takes a larger block: a build with one is not made.
    if (std::string refusal = CKyrBuildInfo::BlockSizeRefusal(cfg.m_blockSize); !refusal.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "Test update server: %s", refusal.c_str());
        return false;
    }
    CKyrSmartPtr<CKyrBuildInfo> build = new CKyrBuildInfo();
    build->m_hashedBlockSize = cfg.m_blockSize;
    build->m_transferUnitSize = cfg.m_unitSize;
    build->m_keptFiles.assign(cfg.m_keptFiles.begin(), cfg.m_keptFiles.end());
    build->m_keptFolders.assign(cfg.m_keptFolders.begin(), cfg.m_keptFolders.end());
    if (cfg.m_appIds.empty()) {
        KYR_LOG(KYR_LOG_ERROR, "Test update server: a build needs at least one application id");
        return false;
    }
    CKyrSmartPtr<CKyrBuildInfoUpdatingApp> updater = build->AddApp(cfg.m_updaterAppId);
    std::vector<CKyrSmartPtr<CKyrBuildInfoUpdatingApp>> apps;
    // An id equal to the updater's refers to the same application instead of adding it a second
    // time.
    for (int id : cfg.m_appIds)
        apps.push_back(id == cfg.m_updaterAppId ? updater : build->AddApp(id));
    std::vector<std::string> updaterFiles;
    for (std::string path : cfg.m_updaterFiles) {
        // Brought to the backslash form of BuildPath, as the comparison below is by exact text.
        std::replace(path.begin(), path.end(), '/', '\\');
        updaterFiles.push_back(path);
    }

    std::error_code error;
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error))
            files.push_back(it->path());
    }
    if (error) {
        KYR_LOG(KYR_LOG_ERROR, "Test update server: cannot read the folder %s: %s", folder.c_str(),
                error.message().c_str());
        return false;
    }
    // Directory iteration has no fixed order; sorting gives the same folder the same order of
    // files in the image.
    std::sort(files.begin(), files.end());

    std::map<std::vector<char>, SBlockSource> blocks;
    std::vector<char> chunk;
    // A whole number of blocks near 8 MiB: blocks of 1 MiB give 8 per chunk, 3 MiB give 2 (6 MiB),
    // and one of more than 8 MiB still gives 1. Were it not a multiple, block borders within the
    // file would shift at each chunk.
    const size_t chunkSize = static_cast<size_t>(cfg.m_blockSize) * std::max(1, (8 << 20) / cfg.m_blockSize);
    for (const fs::path& file : files) {
        const std::string relative = BuildPath(fs::relative(file, folder));
        // The build description inside the folder is not part of the build's files.
        if (relative == "KyrTools\\KyrBuildInfo.dat")
            continue;
        std::ifstream in(file, std::ios::binary);
        const int64_t size = static_cast<int64_t>(fs::file_size(file, error));
        if (!in || error) {
            KYR_LOG(KYR_LOG_ERROR, "Test update server: cannot read %s", file.string().c_str());
            return false;
        }
        std::vector<char> hashes;
        // An empty file skips the loop and is added with size 0 and no hashes.
        for (int64_t offset = 0; offset < size;) {
            chunk.resize(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkSize), size - offset)));
            if (!in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
                KYR_LOG(KYR_LOG_ERROR, "Test update server: cannot read %s", file.string().c_str());
                return false;
            }
            std::vector<char> chunkHashes;
            if (!build->HashBlocks(chunk.data(), static_cast<int64_t>(chunk.size()), chunkHashes))
                return false;
            // The hashes lie one after the other, 20 bytes each, in the order of the blocks, so
            // the position gives both the hash and the block's place in the file.
            for (size_t i = 0; i * 20 < chunkHashes.size(); ++i) {
                std::vector<char> hash(chunkHashes.begin() + static_cast<long>(i * 20),
                                       chunkHashes.begin() + static_cast<long>(i * 20 + 20));
                const int64_t blockOffset = offset + static_cast<int64_t>(i) * cfg.m_blockSize;
                // The last block is cut at the end of the file: with blocks of 1 MiB in a file of
                // 2.5 MiB, the third starts at 2 MiB and has 0.5 MiB.
                const int blockSize = static_cast<int>(std::min<int64_t>(cfg.m_blockSize, size - blockOffset));
                // emplace keeps an entry that is already there, so a block found in several places
                // is read from the first one.
                blocks.emplace(std::move(hash), SBlockSource{file.string(), blockOffset, blockSize});
            }
            hashes.insert(hashes.end(), chunkHashes.begin(), chunkHashes.end());
            offset += static_cast<int64_t>(chunk.size());
        }
        const bool ofUpdater = std::find(updaterFiles.begin(), updaterFiles.end(), relative) != updaterFiles.end();
        // Files not named as the updater's go to the first of the given applications; further ids
        // get no files here.
        CKyrSmartPtr<CKyrBuildInfoUpdatingApp> app = ofUpdater ? updater : apps.front();
        if (!app->AddFile(new CKyrBuildInfoUpdatingFile(CKyrStrConversion::Utf8ToWide(relative), size, hashes))) {
            KYR_LOG(KYR_LOG_ERROR, "Test update server: the build refuses %s", relative.c_str());
            return false;
        }
    }

    std::vector<char> image;
    if (!build->Pack(cfg.m_signed, image))
        return false;
    // The signature covers the packed image as it is before the signature is appended.
    if (cfg.m_signed && !CKyrBuildInfo::AppendSignature(image, m_key->SignSha1(image.data(), image.size())))
        return false;
    // The hash a launcher holding this very image sends with GetBuildInfo.
    CKyrSmartPtr<CKyrBuildInfo> check = new CKyrBuildInfo();
    std::vector<char> imageHash;
    if (!(cfg.m_signed ? check->UnpackSigned(image, m_key->PublicKeyBlob()) : check->Unpack(image)) ||
        !check->GetHash(imageHash))
        return false;

    std::vector<std::function<bool()>> held;
    {
        // Image, hash and block map change together, so a request cannot see the image of one
        // build with the blocks of another. The held requests are taken in the same step.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_build = build;
        m_image = std::move(image);
        m_imageHash = std::move(imageHash);
        m_blocks = std::move(blocks);
        held.swap(m_heldBuildInfo);
    }
    // The launchers that asked before there was a build get it now.
    for (const auto& answer : held)
        (void)answer();
    return true;
}

// Brings up the game-master first and the update server below it, and returns once launchers can
// connect. After a false return the containers made so far stay until Stop.
bool CKyrTestUpdateServer::Start(int port)
{
    // Every request reads its blocks and sends their units in buffers of a block or more: the heap
    // keeps them for the next request instead of faulting fresh pages in each time.
    KyrKeepFreedHeapMemory(kKeptHeapBytes);
    m_gm = new CGmContainer(this);
    SKyrNetContainerCfg gmCfg;
    gmCfg.m_iMyNodeType = KYR_NODE_TYPE_GM;
    // A free port found now; the update server is given the same number below.
    gmCfg.m_iListeningPort = KyrTestFreePort();
    gmCfg.m_bLocalOnly = true;
    gmCfg.m_iAcceptorThreads = 1;
    gmCfg.m_iWorkerThreads = 1;
    gmCfg.m_iLoginType = 0;
    if (!m_gm->Init(gmCfg) || !m_gm->Run(true))
        return false;
    // The update server's first connection attempt must find the game-master server listening: a
    // refused one is tried again only a second later.
    if (!KyrTestWaitUntil([&] { return Accepts(gmCfg.m_iListeningPort); }, 30.0))
        return false;

    m_us = new CUsContainer(this);
    SKyrNetContainerCfg usCfg;
    usCfg.m_iMyNodeType = KYR_NODE_TYPE_US;
    usCfg.m_strAddress = "127.0.0.1";
    usCfg.m_iPort = gmCfg.m_iListeningPort;
    // Restart passes the former port, so that launchers find the server again; otherwise a free
    // one is taken.
    usCfg.m_iListeningPort = port > 0 ? port : KyrTestFreePort();
    usCfg.m_bLocalOnly = true;
    usCfg.m_iAcceptorThreads = 1;
    usCfg.m_iWorkerThreads = 2;
    usCfg.m_iLoginType = 0;
    // Set the same way in ClientCfg, so that both ends write class ids in the same form.
    usCfg.m_shortRpcClassIds = true;
    if (!m_us->Init(usCfg) || !m_us->Run(true))
        return false;
    // Clients are taken once the update server has its place under the game-master server and
    // listens (a launcher whose first attempt is refused tries again only a second later).
    return KyrTestWaitUntil(
        [&] {
            // Polled, since the router and the node appear only in the course of the connection to
            // the game-master.
            CKyrSmartPtr<CKyrRouterNode> local = LocalNode(*m_us);
            return local && local->IsInitialized() && Accepts(usCfg.m_iListeningPort);
        },
        30.0);
}

void CKyrTestUpdateServer::Stop()
{
    // Goes first: a running answer uses the update container's implementation and the launcher's
    // node, so the thread must be over before the containers close.
    StopPacer();
    {
        // The held answers hold their launchers' nodes: they go before the containers close.
        std::vector<std::function<bool()>> held;
        std::vector<std::function<bool()>> heldBuildInfo;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Swapped out under the lock and freed when the outer scope ends, so the nodes are
            // released without m_mutex held and the answers are not sent.
            held.swap(m_heldServers);
            heldBuildInfo.swap(m_heldBuildInfo);
        }
    }
    // The update server closes first, as it is a client of the game-master. The null checks make a
    // second Stop, such as the destructor's, harmless.
    if (m_us) {
        m_us->CloseConnection();
        m_us = nullptr;
    }
    if (m_gm) {
        m_gm->CloseConnection();
        m_gm = nullptr;
    }
}

bool CKyrTestUpdateServer::Restart()
{
    // Read before Stop, after which GetPort gives 0.
    const int port = GetPort();
    Stop();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Without a build the restarted server holds GetBuildInfo requests until the next Publish,
        // unless the test has set an answer of its own.
        m_build = nullptr;
        m_image.clear();
        m_imageHash.clear();
        m_blocks.clear();
    }
    // False for a server that was not running, since it has no port to come back on.
    return port > 0 && Start(port);
}

void CKyrTestUpdateServer::SetBuildInfoAnswer(std::optional<std::vector<char>> image)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Affects requests that come from now on; those already held still wait for Publish. An empty
    // optional goes back to the published image.
    m_buildInfoAnswer = std::move(image);
}

int CKyrTestUpdateServer::GetPort() const { return m_us ? m_us->GetCfg().m_iListeningPort : 0; }

void CKyrTestUpdateServer::AdmitOnlyIssuedSessions()
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    m_admitOnlyIssued = true;
}

void CKyrTestUpdateServer::AdmitSession(int64_t sessionId)
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    m_issuedSessions.push_back(sessionId);
}

bool CKyrTestUpdateServer::Admits(int64_t sessionId)
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    // With admission off every session passes and none is recorded. With it on, ids that
    // AdmitSession has not named are kept for the test to read.
    if (!m_admitOnlyIssued ||
        std::find(m_issuedSessions.begin(), m_issuedSessions.end(), sessionId) != m_issuedSessions.end())
        return true;
    m_refusedSessions.push_back(sessionId);
    return false;
}

std::vector<int64_t> CKyrTestUpdateServer::RefusedSessions() const
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    return m_refusedSessions;
}

std::vector<int64_t> CKyrTestUpdateServer::SessionIds() const
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    return m_sessionIds;
}

std::vector<char> CKyrTestUpdateServer::GetPublicKey() const { return m_key->PublicKeyBlob(); }

CKyrSmartPtr<CKyrBuildInfo> CKyrTestUpdateServer::GetBuild() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_build;
}

std::vector<char> CKyrTestUpdateServer::GetImage() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_image;
}

SKyrNetContainerCfg CKyrTestUpdateServer::ClientCfg() const
{
    SKyrNetContainerCfg cfg;
    cfg.m_iMyNodeType = KYR_NODE_TYPE_UC;
    // The port is that of the running server, so the configuration is of use only after Start.
    cfg.m_strAddress = "127.0.0.1";
    cfg.m_iPort = GetPort();
    cfg.m_iWorkerThreads = 1;
    cfg.m_shortRpcClassIds = true;
    // The launcher's kind: upper-node initialisation with the session and keys of its game-master
    // login (the update server passes only clients with a session on to the game-master server;
    // this server checks neither the session nor the keys).
    cfg.m_iLoginType = 3;
    // With AdmitOnlyIssuedSessions on, a launcher using this configuration needs
    // AdmitSession(1001) first.
    cfg.m_iSessionId = 1001;
    cfg.m_ivClGm.assign(16, '\x01');
    cfg.m_keyClGm.assign(16, '\x02');
    return cfg;
}

void CKyrTestUpdateServer::SetSilentAt(const std::string& call)
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    // Names the call at which the server falls silent. The state changes when that call arrives,
    // not here.
    m_silentAt = call;
}

bool CKyrTestUpdateServer::IsSilentAt(const std::string& call)
{
    std::lock_guard<std::mutex> guard(m_sessionMutex);
    // Asking is also what switches: the named call sets m_silent, and from then on the answer is
    // true for every call, whatever its name. Handlers must therefore ask at the point where they
    // would answer.
    if (!m_silentAt.empty() && m_silentAt == call) {
        KYR_LOG(KYR_LOG_LINE, "Test update server: silent from %s on", call.c_str());
        m_silentAt.clear();
        m_silent.store(true);
    }
    return m_silent.load();
}

void CKyrTestUpdateServer::DropAfterUnits(int units)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Counts down by one with each unit sent from now on. After DropAfterUnits(3) the third unit
    // arms the drop, and the next GetData that is handled closes the connection; 0 switches the
    // count off.
    m_dropAfter = units;
}

void CKyrTestUpdateServer::CorruptNextUnit(int unitIndex)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Each entry spoils one unit with this index, in whichever block it comes first. Adding the
    // same index twice spoils two units.
    m_corrupt.push_back(unitIndex);
}

void CKyrTestUpdateServer::SetAnswerUploads(bool answer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answerUploads = answer;
}

void CKyrTestUpdateServer::SetInterleaveUnits(bool interleave)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_interleave = interleave;
}

void CKyrTestUpdateServer::SetZippedBatches(bool zip)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_zipBatches = zip;
}

void CKyrTestUpdateServer::SetAnswerData(bool answer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answerData = answer;
}

void CKyrTestUpdateServer::BreakNextZippedBatch()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_breakZip = true;
}

void CKyrTestUpdateServer::SendUnrequestedBlockOnce()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_sendUnrequested = true;
}

void CKyrTestUpdateServer::WithholdLastUnits(int repeats)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_withholdRepeats = repeats;
}

void CKyrTestUpdateServer::SetServers(const SKyrTestServers& servers)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_servers = servers;
}

void CKyrTestUpdateServer::HoldServers(bool hold)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdServers = hold;
}

int CKyrTestUpdateServer::SendHeldServers()
{
    // Sends the answers held so far and returns how many went out. Holding stays on for later
    // requests, and an answer that could not be sent is not kept.
    std::vector<std::function<bool()>> held;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        held.swap(m_heldServers);
    }
    int sent = 0;
    for (const auto& answer : held)
        sent += answer() ? 1 : 0;
    return sent;
}

std::vector<CKyrRpcArgs::CUsCrashDump> CKyrTestUpdateServer::UploadedDumps()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dumps;
}

CKyrRpcArgs::CUsUserSysInfo CKyrTestUpdateServer::UploadedSysInfo()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sysInfo;
}

CKyrRpcArgs::CUsUpdaterInfo CKyrTestUpdateServer::UploadedUpdaterInfo()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_updaterInfo;
}

std::vector<CKyrRpcArgs::CUsLogFile> CKyrTestUpdateServer::UploadedLogs()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_logs;
}

bool CKyrTestUpdateServer::ReadBlock(const std::vector<char>& hash, std::vector<char>& data, int& unitSize)
{
    SBlockSource source;
    {
        // Only the lookup is locked. The file is read afterwards, so a slow disk does not hold up
        // the other workers.
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_blocks.find(hash);
        if (found == m_blocks.end() || !m_build)
            return false;
        source = found->second;
        unitSize = m_build->m_transferUnitSize;
    }
    std::ifstream in(source.m_path, std::ios::binary);
    data.resize(static_cast<size_t>(source.m_size));
    // False also when the file has become shorter than the recorded block.
    return in.seekg(source.m_offset) && in.read(data.data(), static_cast<std::streamsize>(data.size()));
}

void CKyrTestUpdateServer::BeforeUnitSent(int unitIndex, std::vector<char>& data)
{
    // Before the lock is taken, because PaceUnit locks m_mutex itself and may wait for the unit's
    // turn.
    PaceUnit(data.size());
    std::lock_guard<std::mutex> guard(m_mutex);
    auto corrupt = std::find(m_corrupt.begin(), m_corrupt.end(), unitIndex);
    if (corrupt != m_corrupt.end() && !data.empty()) {
        m_corrupt.erase(corrupt);
        // Turning over all bits of one byte is sure to change it, so the block no longer matches
        // its hash. The entry is used up, and the same unit asked for again arrives intact.
        data[0] = static_cast<char>(~data[0]);
    }
    if (m_dropAfter > 0 && --m_dropAfter == 0)
        m_dropPending = true;
    // The answer under way still sends its remaining units; the hold takes effect when the pacing
    // thread looks for the next answer.
    if (m_holdAfterUnits > 0 && --m_holdAfterUnits == 0)
        m_paceHeld = true;
}

// ---- peers and pacing ----

namespace {

// Set on the pacing thread, whose answers are already paced.
thread_local bool t_pacing = false;

} // namespace

// The serving launchers other than the one that asks. The caller must hold m_peersMutex, as
// nothing is locked here.
std::vector<CKyrRpcArgs::CNetAddress> CKyrTestUpdateServer::PeersFor(int dns)
{
    std::vector<CKyrRpcArgs::CNetAddress> peers;
    for (const auto& [other, launcher] : m_launchers) {
        if (other == dns || !launcher.m_serving)
            continue;
        CKyrRpcArgs::CNetAddress& peer = peers.emplace_back();
        peer.m_host = launcher.m_address;
        peer.m_port = launcher.m_port;
    }
    if (!m_extraPeerHost.empty()) {
        CKyrRpcArgs::CNetAddress peer;
        peer.m_host = m_extraPeerHost;
        peer.m_port = m_extraPeerPort;
        // The test chooses whether launchers meet its extra peer before or after the real ones.
        peers.insert(m_extraPeerFirst ? peers.begin() : peers.end(), peer);
    }
    return peers;
}

void CKyrTestUpdateServer::SetExtraPeer(const std::string& host, int port, bool first)
{
    std::lock_guard<std::mutex> guard(m_peersMutex);
    m_extraPeerHost = host;
    m_extraPeerPort = port;
    m_extraPeerFirst = first;
}

void CKyrTestUpdateServer::SetDataRateCap(int64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dataRateCap = bytesPerSecond;
    // Starts the schedule afresh, so units timed under an earlier, slower cap do not delay the new
    // one.
    m_paceNext = std::chrono::steady_clock::now();
    // The thread starts with the first cap and is kept for later ones. A cap of 0 leaves it
    // running: new requests are answered directly, and those already queued still go out, without
    // waiting. After StopPacer a new call starts another thread.
    if (bytesPerSecond > 0 && !m_pacer.joinable()) {
        m_pacerStop = false;
        m_pacer = std::thread([this] { PacerLoop(); });
    }
}

bool CKyrTestUpdateServer::OnPacingThread() const { return t_pacing; }

bool CKyrTestUpdateServer::QueuePacedAnswer(const void* connection, std::function<void()> answer)
{
    if (t_pacing)
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    // False tells the caller to answer by itself: there is no cap, or no pacing thread that would
    // take the work.
    if (m_dataRateCap <= 0 || m_pacerStop || !m_pacer.joinable())
        return false;
    std::deque<std::function<void()>>& answers = m_pacedAnswers[connection];
    // A connection stands in the line of turns exactly while it has queued answers, so it joins
    // with its first one. Joining with each would give it more turns than the others.
    if (answers.empty())
        m_pacingTurns.push_back(connection);
    answers.push_back(std::move(answer));
    m_pacerWake.notify_all();
    return true;
}

void CKyrTestUpdateServer::PaceUnit(size_t bytes)
{
    // Units sent on other threads go out at once.
    if (!t_pacing)
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_dataRateCap <= 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Time that passed idle is not saved up: the next unit starts from now and not from an old
    // time in the past.
    const auto sendAt = std::max(now, m_paceNext);
    // At 1000000 bytes per second a unit of 50000 bytes takes 50 ms, so after a first unit sent at
    // once the second waits 50 ms. The schedule is one for the whole server, so the cap is shared
    // by the launchers.
    m_paceNext = sendAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(m_dataRateCap)));
    // The wait releases m_mutex, so handlers and the test go on meanwhile. Other notifications do
    // not end it early, but a stop does.
    m_pacerWake.wait_until(lock, sendAt, [&] { return m_pacerStop; });
}

void CKyrTestUpdateServer::PacerLoop()
{
    t_pacing = true;
    for (;;) {
        std::function<void()> answer;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The wait ends for a stop, or when there is work and no hold. The stop is looked at
            // first, so a held queue does not keep the thread alive.
            m_pacerWake.wait(lock, [&] { return m_pacerStop || (!PaceHeld() && !m_pacingTurns.empty()); });
            if (m_pacerStop)
                return;
            // The connection whose turn it is sends one answer and goes to the end of the line.
            const void* connection = m_pacingTurns.front();
            m_pacingTurns.pop_front();
            std::deque<std::function<void()>>& answers = m_pacedAnswers[connection];
            // front is valid because a connection in line has at least one answer. With three
            // answers for A and one for B the order is A, B, A, A.
            answer = std::move(answers.front());
            answers.pop_front();
            if (answers.empty())
                m_pacedAnswers.erase(connection);
            else
                m_pacingTurns.push_back(connection);
        }
        // Runs unlocked, since the answer goes through GetData, which takes m_mutex. Its captured
        // node is released at the end of the round, also unlocked.
        answer();
    }
}

void CKyrTestUpdateServer::HoldPacedAnswers(bool hold)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_paceHeld = hold;
    // A hold that a connection has already brought about is let go too.
    if (!hold && m_holdAtConnection > 0 && m_connections.load() >= m_holdAtConnection)
        m_holdAtConnection = 0;
    m_pacerWake.notify_all();
}

bool CKyrTestUpdateServer::PaceHeld() const
{
    // The connection is counted under the node's lock, which is taken after m_mutex if at all: the
    // count is read here rather than the hold set there. A connection asks only once counted.
    return m_paceHeld || (m_holdAtConnection > 0 && m_connections.load() >= m_holdAtConnection);
}

void CKyrTestUpdateServer::HoldPacedAnswersAfterUnits(int units)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_holdAfterUnits = units;
}

void CKyrTestUpdateServer::HoldPacedAnswersAtNextConnection()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // With 2 connections counted so far the hold begins once the third has been counted.
    m_holdAtConnection = m_connections.load() + 1;
}

void CKyrTestUpdateServer::DropPacedAnswers(const void* connection, std::deque<std::function<void()>>& dropped)
{
    // The caller holds m_mutex and gets the answers in dropped, to free them after unlocking.
    auto found = m_pacedAnswers.find(connection);
    if (found != m_pacedAnswers.end()) {
        dropped.swap(found->second);
        m_pacedAnswers.erase(found);
    }
    // The turn has to go along with the queue; otherwise the pacing thread would take the front of
    // an empty one.
    m_pacingTurns.erase(std::remove(m_pacingTurns.begin(), m_pacingTurns.end(), connection), m_pacingTurns.end());
}

void CKyrTestUpdateServer::StopPacer()
{
    std::map<const void*, std::deque<std::function<void()>>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The flag stays set after the stop, so requests are answered directly until
        // SetDataRateCap starts a new thread.
        m_pacerStop = true;
        m_pacerWake.notify_all();
        dropped.swap(m_pacedAnswers);
        m_pacingTurns.clear();
    }
    // Joined without the lock, as the thread needs m_mutex to see the flag. An answer under way is
    // finished first, its remaining units without waiting.
    if (m_pacer.joinable())
        m_pacer.join();
    // The queued answers hold their launchers' nodes: they go before the containers close.
    dropped.clear();
}
