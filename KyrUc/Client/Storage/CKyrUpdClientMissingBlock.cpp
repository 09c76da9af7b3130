/*
 * Carries one block of a file from its transfer units to its place on disk, and reads blocks back
 * for peers. AddTransferUnit collects units until it reports the block complete; CheckUnitsHash
 * then compares them with the build's hash, and SaveUnitsToWorkCopy, which checks completeness but
 * not the hash, writes them out and flags the block as written. ReadTransferUnits uses that flag
 * to choose between work copy and game file. The same build information has to be passed
 * throughout, since offsets and unit counts are derived from it. Units and requesters are changed
 * without a lock here, so callers must serialize those calls.
 */
#include "KyrUc/Client/Storage/CKyrUpdClientMissingBlock.h"

#include <algorithm>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrFile.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/Crypt/CKyrCrProv.h"
#include "Utils/IKyrLog.h"

const wchar_t* const CKyrUpdClientMissingBlock::WORK_COPY_SUFFIX = L".kyrupd";

CKyrUpdClientMissingBlock::CKyrUpdClientMissingBlock(const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file,
                                                     int blockIndex)
    : m_file(file), m_blockIndex(blockIndex)
{
}

// Either pointer may be null, and with both null this only checks that the block exists and has a
// hash.
bool CKyrUpdClientMissingBlock::GetHashAndSize(const CKyrBuildInfo& buildInfo, std::vector<char>* hash,
                                               int* size) const
{
    int64_t offset = 0;
    int blockSize = 0;
    int numUnits = 0;
    if (!GetGeometry(buildInfo, offset, blockSize, numUnits))
        return false;
    int hashOffset = m_blockIndex * CKyrBuildInfo::HASH_SIZE_BYTES;
    const std::vector<char>& hashes = m_file->m_hashes;
    // The hash of block 3 takes bytes 60 to 79, so the table must hold at least 80.
    if (int64_t(hashOffset) + CKyrBuildInfo::HASH_SIZE_BYTES > int64_t(hashes.size())) {
        KyrAssert(hashOffset + CKyrBuildInfo::HASH_SIZE_BYTES <= (int)hashes.size());
        return false;
    }
    if (hash != nullptr)
        hash->assign(hashes.begin() + hashOffset, hashes.begin() + hashOffset + CKyrBuildInfo::HASH_SIZE_BYTES);
    if (size != nullptr)
        *size = blockSize;
    return true;
}

// Derives the block's start, length and number of transfer units; on failure the outputs stay
// untouched. Only the last block of a file can be short: with 1000-byte blocks and 300-byte units,
// block 2 of a 2500-byte file starts at 2000, has 500 bytes and travels in 2 units.
bool CKyrUpdClientMissingBlock::GetGeometry(const CKyrBuildInfo& buildInfo, int64_t& offset, int& size,
                                            int& numUnits) const
{
    if (m_file == nullptr || buildInfo.m_hashedBlockSize <= 0 || buildInfo.m_transferUnitSize <= 0) {
        KyrAssert(m_file != nullptr && buildInfo.m_hashedBlockSize > 0 && buildInfo.m_transferUnitSize > 0);
        return false;
    }
    int numBlocksInFile = buildInfo.CalcBlockCount(m_file->m_size);
    if (m_blockIndex < 0) {
        KyrAssert(m_blockIndex >= 0);
        return false;
    }
    // A block count of -1 is refused here too, since the index is at least 0 by now.
    if (m_blockIndex >= numBlocksInFile) {
        KyrAssert(m_blockIndex < numBlocksInFile);
        return false;
    }
    // The index is widened before the multiplication because offsets beyond 2 GB do not fit an
    // int.
    offset = int64_t(m_blockIndex) * buildInfo.m_hashedBlockSize;
    size = static_cast<int>(std::min<int64_t>(buildInfo.m_hashedBlockSize, m_file->m_size - offset));
    numUnits = size / buildInfo.m_transferUnitSize + (size % buildInfo.m_transferUnitSize != 0 ? 1 : 0);
    return true;
}

// Returns false when the block or the unit does not fit the build, and true for a unit stored or
// already held. blockIsComplete is set only by the call that fills the last empty slot, so a
// repeated unit does not announce the block a second time.
bool CKyrUpdClientMissingBlock::AddTransferUnit(const CKyrBuildInfo& buildInfo, int _transferUnitIndex,
                                                std::vector<char> _data, bool& blockIsComplete)
{
    blockIsComplete = false;
    int64_t offset = 0;
    int blockSize = 0;
    int numTransferUnits = 0;
    if (!GetHashAndSize(buildInfo, nullptr, nullptr) || !GetGeometry(buildInfo, offset, blockSize, numTransferUnits))
        return false;
    // Index and length come from the update server: a refusal names them against what the build
    // says, since it points at the server, not at this machine.
    if (_transferUnitIndex < 0 || _transferUnitIndex >= numTransferUnits) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                    "Transfer unit is refused: index %i is out of range, units in block: %i, path: %ls, block: %i",
                    _transferUnitIndex, numTransferUnits, KyrLogText(m_file->m_path, KYR_LOG_PATH_BYTES).c_str(), m_blockIndex);
        return false;
    }
    // Only the last unit can be short: a 500-byte block with 300-byte units expects 300 and then
    // 200, while a 600-byte block expects 300 twice.
    int expectedUnitSize = buildInfo.m_transferUnitSize;
    if (_transferUnitIndex == numTransferUnits - 1 && blockSize % buildInfo.m_transferUnitSize != 0)
        expectedUnitSize = blockSize % buildInfo.m_transferUnitSize;
    if (static_cast<int64_t>(_data.size()) != expectedUnitSize) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT,
                    "Transfer unit is refused: size %lld, expected: %i, index: %i, path: %ls, block: %i",
                    static_cast<long long>(_data.size()), expectedUnitSize, _transferUnitIndex,
                    KyrLogText(m_file->m_path, KYR_LOG_PATH_BYTES).c_str(), m_blockIndex);
        return false;
    }
    // Units are never empty (a block has at least one byte), so an empty slot is one not received.
    if (m_units.size() != static_cast<size_t>(numTransferUnits)) {
        m_units.clear();
        m_units.resize(static_cast<size_t>(numTransferUnits));
        m_numUnitsHeld = 0;
    }
    std::vector<char>& slot = m_units[static_cast<size_t>(_transferUnitIndex)];
    // A repeated unit is no error and the first data stays. Counting it again would report the
    // block complete with a slot still empty.
    if (!slot.empty())
        return true;
    slot = std::move(_data);
    ++m_numUnitsHeld;
    blockIsComplete = m_numUnitsHeld == numTransferUnits;
    return true;
}

// The return value says whether a hash could be calculated, and matches says whether it is the
// right one, so a caller needs both. Units are hashed in slot order, whatever order they arrived
// in, which gives the hash of the joined block.
bool CKyrUpdClientMissingBlock::CheckUnitsHash(const CKyrBuildInfo& buildInfo, const CKyrCrProv& provider,
                                               bool& matches) const
{
    matches = false;
    std::vector<char> expected;
    if (!GetHashAndSize(buildInfo, &expected, nullptr))
        return false;
    CKyrCrHash hash;
    if (!hash.Create(provider))
        return false;
    for (const std::vector<char>& unit : m_units) {
        // Empty slots are skipped, so an incomplete block is not refused here but ends in a
        // different hash.
        if (!unit.empty() && !hash.HashData(unit.data(), static_cast<int>(unit.size())))
            return false;
    }
    std::vector<char> actual;
    if (!hash.GetValue(actual))
        return false;
    matches = actual == expected;
    return true;
}

std::wstring CKyrUpdClientMissingBlock::GetFilePath() const
{
    return KyrUpdFullPath(m_file->m_path);
}

std::wstring CKyrUpdClientMissingBlock::GetWorkCopyPath() const { return GetFilePath() + WORK_COPY_SUFFIX; }

// Writes the pieces at the block's offset in the work copy, then sets the block's flag. size must
// be the sum of the piece lengths, because a short write is recognised by comparing with it. The
// flags follow the file's content, one byte per block: for a 2500-byte file the flag of block 2 is
// at offset 2502.
bool CKyrUpdClientMissingBlock::WriteBlockAndFlag(const CKyrBuildInfo& buildInfo, const SKyrWriteBuffer* pieces,
                                                  int count, int size) const
{
    int64_t offset = 0;
    int blockSize = 0;
    int numUnits = 0;
    if (!GetGeometry(buildInfo, offset, blockSize, numUnits))
        return false;
    CKyrFile file;
    if (!KyrOpenFileWait(GetWorkCopyPath(), file, true, true))
        return false;
    if (file.WriteAt(offset, pieces, count) != size)
        return false;
    // The data is on disk before the flag that says so; the flag itself is not flushed (a flag lost
    // with the machine only makes the block missing again).
    if (!file.FlushData())
        return false;
    const char written = 1;
    const SKyrWriteBuffer flag{&written, 1};
    return file.WriteAt(m_file->m_size + m_blockIndex, &flag, 1) == 1;
}

bool CKyrUpdClientMissingBlock::SaveUnitsToWorkCopy(const CKyrBuildInfo& buildInfo)
{
    int64_t offset = 0;
    int blockSize = 0;
    int numUnits = 0;
    if (!GetGeometry(buildInfo, offset, blockSize, numUnits))
        return false;
    // An empty slot would pull the later units forward in the file, so nothing is written unless
    // all slots of this build's geometry are filled.
    bool found = m_numUnitsHeld == numUnits && m_units.size() == static_cast<size_t>(numUnits);
    if (!found) {
        KyrAssert(found);
        return false;
    }
    std::vector<SKyrWriteBuffer> pieces(m_units.size());
    int size = 0;
    for (size_t i = 0; i < m_units.size(); ++i) {
        // The pieces point into m_units, which saves joining the units in a second buffer but
        // means that they must not change until the write returns.
        pieces[i] = SKyrWriteBuffer{m_units[i].data(), m_units[i].size()};
        size += static_cast<int>(m_units[i].size());
    }
    return WriteBlockAndFlag(buildInfo, pieces.data(), static_cast<int>(pieces.size()), size);
}

// Bypasses the units and writes a block that the caller holds whole. The caller must pass exactly
// the block's bytes, as a longer buffer would run into the next block.
bool CKyrUpdClientMissingBlock::SaveBlockToWorkCopy(const std::vector<char>& _fullBlock, const CKyrBuildInfo& buildInfo)
{
    if (_fullBlock.empty()) {
        KyrAssert(!_fullBlock.empty());
        return false;
    }
    const SKyrWriteBuffer piece{_fullBlock.data(), _fullBlock.size()};
    return WriteBlockAndFlag(buildInfo, &piece, 1, static_cast<int>(_fullBlock.size()));
}

// A work copy that cannot be opened, is too short or cannot be read counts as not holding the
// block, which sends ReadTransferUnits to the game file.
bool CKyrUpdClientMissingBlock::WorkCopyHoldsBlock() const
{
    CKyrFile file;
    if (!KyrOpenFileWait(GetWorkCopyPath(), file, false, false))
        return false;
    int64_t flagOffset = m_file->m_size + m_blockIndex;
    char flag = 0;
    if (file.GetSize() <= flagOffset || file.Seek(flagOffset, FILE_BEGIN) != flagOffset || file.Read(&flag, 1) != 1)
        return false;
    return flag != 0;
}

// With a provider the bytes read are hashed first, and a mismatch fails before out is touched. A
// null provider skips that comparison and the units go out as read.
bool CKyrUpdClientMissingBlock::ReadTransferUnits(const CKyrBuildInfo& buildInfo, const CKyrCrProv* provider,
                                                  std::vector<CKyrRpcArgs::CUsTransferUnit>& out)
{
    std::vector<char> hash;
    int64_t offset = 0;
    int blockSize = 0;
    int numUnits = 0;
    if (!GetHashAndSize(buildInfo, &hash, nullptr) || !GetGeometry(buildInfo, offset, blockSize, numUnits))
        return false;
    // A block written during this update lives in the work copy until the replacement moves it
    // into the game file; a block of an unchanged file lives only in the game file.
    std::wstring path = WorkCopyHoldsBlock() ? GetWorkCopyPath() : GetFilePath();
    CKyrFile file;
    if (!KyrOpenFileWait(path, file, false, false))
        return false;
    std::vector<char> block(static_cast<size_t>(blockSize));
    if (file.Seek(offset, FILE_BEGIN) != offset || file.Read(block.data(), blockSize) != blockSize)
        return false;
    if (provider != nullptr) {
        std::vector<char> actual;
        if (!CKyrCrHash::Calculate(*provider, block.data(), blockSize, actual) || actual != hash) {
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_UPDCLIENT_P2P, "Block read for a peer does not match its hash. path: %ls, block: %i",
                        KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(), m_blockIndex);
            return false;
        }
    }
    out.resize(static_cast<size_t>(numUnits));
    for (int j = 0; j < numUnits; ++j) {
        CKyrRpcArgs::CUsTransferUnit& unit = out[static_cast<size_t>(j)];
        // In a 500-byte block with 300-byte units, unit 0 covers bytes 0 to 299 and unit 1 bytes
        // 300 to 499, where the minimum cuts it short.
        int64_t begin = int64_t(j) * buildInfo.m_transferUnitSize;
        int64_t end = std::min<int64_t>(begin + buildInfo.m_transferUnitSize, blockSize);
        // Each unit carries the hash of the whole block, not of its own bytes.
        unit.m_hash = hash;
        unit.m_transferUnitIndex = j;
        unit.m_data.assign(block.begin() + begin, block.begin() + end);
    }
    return true;
}

// Takes the first slot whose weak pointer has expired, so a peer that is gone frees its slot
// without being removed. The same peer added twice takes two slots. A free slot is a precondition:
// with none left the peer is not recorded.
void CKyrUpdClientMissingBlock::AddRequester(CKyrRefTarget* peerNode)
{
    for (CKyrWeakPtr<CKyrRefTarget>& requester : m_requesters) {
        if (requester.IsExpired()) {
            requester = peerNode;
            return;
        }
    }
    KyrAssert(false);
}

// The number can fall between two calls without any action here, as peers are destroyed.
int CKyrUpdClientMissingBlock::GetNumRequesters() const
{
    int count = 0;
    for (const CKyrWeakPtr<CKyrRefTarget>& requester : m_requesters) {
        if (!requester.IsExpired())
            ++count;
    }
    return count;
}

// The next accepted unit starts the block over with new slots.
void CKyrUpdClientMissingBlock::ClearUnits()
{
    // The memory goes too: a present block is kept until the storage is reset.
    std::vector<std::vector<char>>().swap(m_units);
    m_numUnitsHeld = 0;
}
