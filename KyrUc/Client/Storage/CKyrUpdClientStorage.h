#pragma once
// CKyrUpdClientStorage: the update engine's shared record of one update. It holds the loaded and the
// downloaded build information, the changed files of the current part (the launcher's own files or
// the game's), every missing block in exactly one of four request states (not requested, requested
// from the update server, from peers, from both) and the blocks this client holds. It plans the
// requests to the update server, applies the transfer units the server sends (checking each
// assembled block against its hash before it is written), and answers the peer exchange: which
// blocks to announce, which block to ask a peer for, a block's data for a peer, whether a hash is
// wanted, and where a block received from a peer goes.
//
// A plain member of the engine. One recursive lock guards every field and is held for the whole of
// every public operation, the work-copy writes and block reads included; callers run on the engine's
// event thread, the network workers (BuildInfo and Data receivers), the P2P thread and the peer
// connections' threads. While holding it the storage calls only its blocks and containers, the file
// and crypto libraries and the environment, never the engine, a node or a peer link. The three
// counters (atomic) and the two events are read and waited for without the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "KyrUc/Client/IKyrUpdClientStorage.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlocks.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/Crypt/CKyrCrProv.h"

class CKyrUpdClientStorage : public IKyrUpdClientStorage
{
public:
    typedef CKyrBuildInfo::TFileList TFileList;
    typedef CKyrUpdClientMissingBlock::TList TBlockList;
    typedef IKyrUpdClientStorage::THashSet THashSet;

    // The five containers, for inspection.
    enum EContainer {
        BLOCKS_NOT_REQUESTED,
        BLOCKS_REQUESTED_FROM_US,
        BLOCKS_REQUESTED_FROM_PEERS,
        BLOCKS_REQUESTED_FROM_BOTH,
        BLOCKS_PRESENT,
        CONTAINER_COUNT
    };

    CKyrUpdClientStorage();
    ~CKyrUpdClientStorage() override;
    CKyrUpdClientStorage(const CKyrUpdClientStorage&) = delete;
    CKyrUpdClientStorage& operator=(const CKyrUpdClientStorage&) = delete;

    // Everything back to construction state (engine shutdown).
    void ResetFull() override;
    // Before a reconnect: the game part's check results and held blocks are kept, with every
    // in-flight block returned to not-requested; anything else is cleared. Both events are reset.
    void ResetForReconnect() override;
    // fileOperationsDisabled: completed blocks are not written (a debugging mode).
    bool Init(bool fileOperationsDisabled) override;

    // A build information other than a CKyrBuildInfo counts as none.
    void SetLoadedBuildInfo(const CKyrSmartPtr<IKyrUpdClientBuildInfo>& buildInfo) override;
    CKyrSmartPtr<IKyrUpdClientBuildInfo> GetLoadedBuildInfo() override;
    // The loaded build information once the server confirmed it, else the downloaded one; may be null.
    CKyrSmartPtr<CKyrBuildInfo> GetValidBuildInfo() override;
    // The server's answer: null with hashIsValid when the loaded one is current. A new build drops
    // the check results. Signals m_buildInfoIsReceivedEvent.
    void SetDownloadedBuildInfo(const CKyrSmartPtr<CKyrBuildInfo>& buildInfo, bool hashIsValid) override;

    void SetChangedFiles(const TFileList& files, bool filesOfUpdater) override;
    void GetChangedFiles(bool _expectedFilesOfUpdater, TFileList& files) override;
    bool IsAnyFileChanged(bool _expectedFilesOfUpdater) override;
    // The game part's check results are complete (kept across a reconnect).
    bool CanSkipFileCheck() override;
    // The file check's result: missing blocks (all not requested) and blocks held.
    bool SetMissingBlocks(const TBlockList& missing, const TBlockList& present, bool filesOfUpdater) override;

    // Up to maximum blocks (CKyrUpdClientMissingBlock) for the next request to the update server:
    // unrequested blocks first, then blocks in flight to peers.
    bool GetNextRequestForUs(int maximum, TKyrUpdBlockRequest& blocks) override;
    // One transfer unit from the update server, added to every missing block of the hash. A block
    // completed by it is hashed; a match is written and becomes present, a mismatch loses its units
    // and goes back to not-requested (true: the download goes on and asks again). False when a unit
    // is refused or a work copy cannot be written.
    bool SaveReceivedDataFromUs(const std::vector<char>& _hash, int _transferUnitIndex,
                                std::vector<char> _data) override;
    void StopWrites() override;

    // The hashes of the blocks held since the peer was told about _numSentIHave of them; held back
    // until 10 have gathered while more than 20 blocks are missing.
    void P2pGetNewBlocksForPeer(int _numSentIHave, int frameLimit, std::vector<CKyrRpcArgs::CUsHash>& hashes,
                                int& walked) override;
    // At most one hash to ask the peer for, among those it announced; the block records the peer's
    // node (a CKyrRefTarget held by a CKyrSmartPtr) as a requester while the node lives.
    void P2pGetNextRequestForPeer(CKyrRefTarget* peerNode, const THashSet& peerHashes,
                                  std::vector<CKyrRpcArgs::CUsHash>& hashes) override;
    // The transfer units of a held block, read from disk.
    bool P2pGetDataForPeer(const std::vector<char>& _hash, std::vector<CKyrRpcArgs::CUsTransferUnit>& units) override;
    void P2pBlockSent() override;
    // Whether the hash names a held (isMissing false) or a missing (true) block.
    bool P2pIsValidHash(const std::vector<char>& _hash, bool& isMissing) override;
    // A whole block from a peer, whose hash the caller has checked.
    bool P2pSaveBlock(const std::vector<char>& _hash, const std::vector<char>& _data) override;

    int GetNumberOfMissingBlocks() override;
    int64_t GetSizeOfMissingBlocks() override;
    int GetBlocksRecvFromUs() override { return m_blocksRecvFromUs; }
    int GetBlocksRecvFromPeers() override { return m_blocksRecvFromPeers; }
    int GetBlocksSentToPeers() override { return m_blocksSentToPeers; }
    HANDLE GetDataIsReceivedEvent() override { return m_dataIsReceivedEvent.GetHandle(); }
    // The receiver of the server's Data calls sets it after each call.
    void SetDataIsReceivedEvent() override { m_dataIsReceivedEvent.Set(); }
    void ResetDataIsReceivedEvent() override { m_dataIsReceivedEvent.Reset(); }
    HANDLE GetBuildInfoIsReceivedEvent() override { return m_buildInfoIsReceivedEvent.GetHandle(); }
    // Calls visit for every block of every container, in container and slot order, under the lock.
    void VisitBlocks(const std::function<void(EContainer, int slot, const CKyrSmartPtr<CKyrUpdClientMissingBlock>&)>& visit);

private:
    // All below run under m_lock.
    CKyrSmartPtr<CKyrBuildInfo> ValidBuildInfo() const;
    void ResetCheckResults();
    bool ReturnRequestedBlocks(const CKyrBuildInfo& buildInfo);
    bool PickBlocksForUs(CKyrUpdClientMissingBlocks& from, CKyrUpdClientMissingBlocks& to, int maximum,
                         bool candidatePass, TBlockList& blocks, const CKyrBuildInfo& buildInfo);
    bool MoveBlock(CKyrUpdClientMissingBlocks& from, CKyrUpdClientMissingBlocks& to,
                   const CKyrSmartPtr<CKyrUpdClientMissingBlock>& block, int slot, const CKyrBuildInfo& buildInfo);
    // holdersLeft counts the blocks still to be given the unit; the last one takes _data itself.
    bool SaveUnitFromUs(CKyrUpdClientMissingBlocks& container, const std::vector<char>& _hash, int _transferUnitIndex,
                        std::vector<char>& _data, size_t& holdersLeft, const CKyrBuildInfo& buildInfo,
                        bool& completed);
    void PickBlockForPeer(CKyrUpdClientMissingBlocks& from, CKyrUpdClientMissingBlocks& to, int maximum,
                          CKyrRefTarget* peerNode, const THashSet& peerHashes,
                          std::vector<CKyrRpcArgs::CUsHash>& hashes, bool& found, const CKyrBuildInfo& buildInfo);
    bool SaveBlockFromPeer(CKyrUpdClientMissingBlocks& container, const std::vector<char>& _hash,
                           const std::vector<char>& _data, const CKyrBuildInfo& buildInfo, bool& stored);
    // A missing block is no longer missing: counts reduced, units freed, held from now on.
    bool MarkPresent(const std::vector<char>& _hash, const CKyrSmartPtr<CKyrUpdClientMissingBlock>& block,
                     const CKyrBuildInfo& buildInfo);
    // The provider for block hashes, acquired on first use; null when that fails.
    const CKyrCrProv* HashProvider();
    CKyrUpdClientMissingBlocks& Container(EContainer container);
    // A random start in [0, n - 1], or 0 without a random source.
    static int RandomSlot(int n);

    // Set at construction.
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Read and waited for by the engine and its handlers without the lock.
    std::atomic<int> m_blocksRecvFromUs{0};
    std::atomic<int> m_blocksRecvFromPeers{0};
    std::atomic<int> m_blocksSentToPeers{0};
    CKyrMtEvent m_dataIsReceivedEvent{true};
    CKyrMtEvent m_buildInfoIsReceivedEvent{true};

    // Guarded by m_lock.
    bool m_fileOperationsDisabled = false;
    bool m_writesStopped = false;
    CKyrSmartPtr<CKyrBuildInfo> m_loadedBuildInfo;
    bool m_hashIsValid = false;
    CKyrSmartPtr<CKyrBuildInfo> m_downloadedBuildInfo;
    bool m_filesOfUpdater = false;
    bool m_changedFilesAreSet = false;
    TFileList m_changedFiles;
    bool m_missingBlocksAreSet = false;
    int m_numberOfMissingBlocks = 0;
    int64_t m_sizeOfMissingBlocks = 0;
    CKyrUpdClientMissingBlocks m_blocksNotRequested;
    CKyrUpdClientMissingBlocks m_blocksRequestedFromUs;
    CKyrUpdClientMissingBlocks m_blocksRequestedFromPeers;
    CKyrUpdClientMissingBlocks m_blocksRequestedFromBoth;
    CKyrUpdClientMissingBlocks m_blocksPresent;
    CKyrCrProv m_hashProvider;
    bool m_hashProviderAcquired = false;
};
