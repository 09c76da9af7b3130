#pragma once
// IKyrUpdClientStorage: the operations of the update storage that the engine and its handlers call.
// The storage is the engine's shared record of one update (build information, changed files,
// missing blocks in their request states, block counters); the storage class implements this
// interface. One per engine, owned by it.
// Every operation may be called from any thread: the implementation guards its state itself. The
// block counters are read without its lock, so the implementation keeps them atomic.

#include <cstdint>
#include <set>
#include <vector>

#include "KyrUc/Client/IKyrUpdClientBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"
#include "Platform/KyrWinTypes.h"
#include "RpcArgs/CKyrRpcArgsUpdate.h"
#include "Utils/CKyrSmartPtr.h"

// The blocks of one request to the update server, as the storage plans them and the update-server
// node sends them; the engine only hands the list from one to the other.
typedef std::vector<CKyrSmartPtr<CKyrRefTarget>> TKyrUpdBlockRequest;

class IKyrUpdClientStorage
{
public:
    virtual ~IKyrUpdClientStorage() = default;

    virtual bool Init(bool fileOperationsDisabled) = 0;
    virtual void ResetFull() = 0;
    // Keeps the game part's check results across a lost connection when they are complete.
    virtual void ResetForReconnect() = 0;

    virtual void SetLoadedBuildInfo(const CKyrSmartPtr<IKyrUpdClientBuildInfo>& buildInfo) = 0;
    virtual CKyrSmartPtr<IKyrUpdClientBuildInfo> GetLoadedBuildInfo() = 0;
    // The build information the install folder is brought to (the loaded one once the update
    // server confirmed it, else the downloaded one); null when there is none yet.
    virtual CKyrSmartPtr<CKyrBuildInfo> GetValidBuildInfo() = 0;
    // The update server's answer to GetBuildInfo: null with hashIsValid when the loaded one is
    // current. Signals the build-information event.
    virtual void SetDownloadedBuildInfo(const CKyrSmartPtr<CKyrBuildInfo>& buildInfo, bool hashIsValid) = 0;

    // The file check's results for its part (the launcher's own files or the game's): the files
    // that need an update, then their missing blocks and the blocks this client holds. False from
    // SetMissingBlocks when there is no valid build information or a block does not fit it.
    virtual void SetChangedFiles(const CKyrBuildInfo::TFileList& files, bool filesOfUpdater) = 0;
    virtual bool SetMissingBlocks(const CKyrUpdClientMissingBlock::TList& missing,
                                  const CKyrUpdClientMissingBlock::TList& present, bool filesOfUpdater) = 0;
    // The files that need an update, as the check of the part stored them (for the replacement).
    virtual void GetChangedFiles(bool expectedFilesOfUpdater, CKyrBuildInfo::TFileList& files) = 0;

    // True when the file check may be skipped after a reconnect: the changed files are set, they are
    // those of the game's part, and the missing blocks are set.
    virtual bool CanSkipFileCheck() = 0;
    // Whether the check of the part (the launcher's own files or the game's) found a changed file.
    virtual bool IsAnyFileChanged(bool expectedFilesOfUpdater) = 0;
    virtual int GetNumberOfMissingBlocks() = 0;
    virtual int64_t GetSizeOfMissingBlocks() = 0;
    // At most maximum blocks to request from the update server next; false on a planning failure.
    virtual bool GetNextRequestForUs(int maximum, TKyrUpdBlockRequest& blocks) = 0;
    // One transfer unit from the update server; false when it cannot be kept (refused, or its
    // block cannot be written). A block whose units do not hash right is requested again (true).
    // The data is taken by value so that a caller done with it can move it in.
    virtual bool SaveReceivedDataFromUs(const std::vector<char>& hash, int transferUnitIndex,
                                        std::vector<char> data) = 0;
    // From now on until ResetFull no block reaches a work copy (the install folder's lock has left
    // its name: another launcher may write there too): a block that comes is refused as one that
    // cannot be written. Any thread.
    virtual void StopWrites() = 0;

    // The peer exchange, called by the peer links (P2P thread and I/O workers).
    // The hashes a peer announced, in ascending byte order.
    typedef std::set<std::vector<char>> THashSet;
    // The hashes of the blocks held after the first numSentIHave (none, or a batch), but for those
    // whose Data call would not pass a peer frame of frameLimit bytes: such a block is never offered
    // to a peer. walked: how many held blocks the batch went past, those left out included (the
    // caller's next numSentIHave is that much larger).
    virtual void P2pGetNewBlocksForPeer(int numSentIHave, int frameLimit, std::vector<CKyrRpcArgs::CUsHash>& hashes,
                                        int& walked) = 0;
    // At most one hash to ask the peer for, among those it announced; the block keeps peerNode (held
    // by a CKyrSmartPtr elsewhere) as a requester while it lives.
    virtual void P2pGetNextRequestForPeer(CKyrRefTarget* peerNode, const THashSet& peerHashes,
                                          std::vector<CKyrRpcArgs::CUsHash>& hashes) = 0;
    // The transfer units of a held block; false when it is not held or cannot be read.
    virtual bool P2pGetDataForPeer(const std::vector<char>& hash, std::vector<CKyrRpcArgs::CUsTransferUnit>& units) = 0;
    // A block read with P2pGetDataForPeer went out to a peer (counted in GetBlocksSentToPeers).
    virtual void P2pBlockSent() = 0;
    // Whether the hash names a block of the valid build: held (isMissing false) or missing (true).
    virtual bool P2pIsValidHash(const std::vector<char>& hash, bool& isMissing) = 0;
    // A whole block from a peer whose hash the caller has checked; false when it cannot be written.
    virtual bool P2pSaveBlock(const std::vector<char>& hash, const std::vector<char>& data) = 0;

    virtual int GetBlocksRecvFromUs() = 0;
    virtual int GetBlocksRecvFromPeers() = 0;
    virtual int GetBlocksSentToPeers() = 0;

    // Manual-reset events: set when received blocks were saved, and when the update server's build
    // information was stored.
    virtual HANDLE GetDataIsReceivedEvent() = 0;
    // Set by the receiver of the update server's Data calls after each call.
    virtual void SetDataIsReceivedEvent() = 0;
    virtual void ResetDataIsReceivedEvent() = 0;
    virtual HANDLE GetBuildInfoIsReceivedEvent() = 0;
};
