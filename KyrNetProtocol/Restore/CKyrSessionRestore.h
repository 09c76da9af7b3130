#pragma once
// CKyrSessionRestore: the session-restore side of one socket context. It keeps the context's history of
// sent frames and its count of received ones; on the connecting side it runs a restore attempt
// (CKyrRestoreSsnConnToSv) when a failure asks for one; on the accepting side it answers a client that
// restored its session: the restore reply with the frames received so far, then what the client missed.
//
// Made by CKyrNetContainer::CreateSessionRestore for each context while either restore side is on,
// owned by the context. Called under the context's lock, except OnRpcFrameReceived (the reading
// worker) and OnRestoreRequest (the worker that read the client's RestoreSsn, before the hand-over).

#include <atomic>
#include <cstdint>
#include <vector>

#include "KyrNetProtocol/Restore/CKyrRestoreSsnConnToSv.h"
#include "KyrNetProtocol/Restore/CKyrRestoreSsnPacksHistory.h"
#include "KyrNetProtocol/Transport/IKyrSessionRestore.h"

class CKyrSessionRestore : public IKyrSessionRestore
{
public:
    CKyrSessionRestore(bool serverSide, const SKyrNetContainerCfg& cfg);

    void RecordSent(const std::vector<char>& data, const std::vector<int>& dstNodes, int packetCount) override;
    bool ShouldRestore(CKyrSocketContext& context, const char* function) override;
    bool Reconnect(CKyrSocketContext& context, bool receiveWasPosted, int sendsInFlight) override;
    void MoveHistoryTo(IKyrSessionRestore& target) override;
    bool InitRestoredClient(CKyrSocketContext& context) override;
    void OnRpcFrameReceived() override { m_history.AddReceived(1); }
    void OnRestoreRequest(int64_t ssnId, int64_t peerReceived) override;

    CKyrRestoreSsnPacksHistory& GetHistory() { return m_history; }

private:
    // Under the context's lock.
    CKyrRestoreSsnPacksHistory m_history;
    CKyrSmartPtr<CKyrRestoreSsnConnToSv> m_attempt;

    // Written by the worker that read the RestoreSsn, before the hand-over that reads it.
    std::atomic<int64_t> m_ssnId{0};
    std::atomic<int64_t> m_peerReceived{0};
};
