#pragma once
// A storage with a build of a few files set up as the file check leaves it for the game's files:
// every file changed, an empty work copy for each, every block missing. Helpers deliver a block's
// units as the update server sends them or the whole block as a peer does, and check the storage's
// invariants through its inspection call.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "KyrUc/Client/Storage/CKyrUpdClientStorage.h"
#include "tests/KyrUc/Client/Storage/KyrStorageTestUtil.h"

// Stands for a peer connection's router node.
class CKyrTestPeerNode : public CKyrRefTarget
{
};

struct SKyrStorageFixture
{
    typedef CKyrSmartPtr<CKyrUpdClientMissingBlock> TBlock;

    // files: their contents define the build; blockSize and unitSize its geometry.
    SKyrStorageFixture(std::vector<STestFile> files, int blockSize = 64, int unitSize = 16)
        : m_files(std::move(files)), m_build(MakeBuild(blockSize, unitSize, m_files)),
          m_storage(new CKyrUpdClientStorage())
    {
        for (const STestFile& file : m_files) {
            CKyrSmartPtr<CKyrBuildInfoUpdatingFile> entry = m_build->FindApp(3)->FindFile(file.path);
            int blocks = m_build->CalcBlockCount(entry->m_size);
            for (int i = 0; i < blocks; ++i) {
                TBlock block = new CKyrUpdClientMissingBlock(entry, i);
                m_blocks.push_back(block);
                m_content[block.Get()] = BlockContent(file, i);
            }
        }
    }

    // The work copies, empty, and the check results of the game's part with the blocks of the
    // listed indexes held (written into their work copies) and every other block missing.
    void Start(const std::set<size_t>& held = {})
    {
        m_storage->SetDownloadedBuildInfo(m_build, false);
        CKyrBuildInfo::TFileList changed;
        for (const STestFile& file : m_files) {
            changed.push_back(m_build->FindApp(3)->FindFile(file.path));
            std::vector<char> workCopy(file.content.size(), 0);
            workCopy.resize(file.content.size() + static_cast<size_t>(m_build->CalcBlockCount(workCopy.size())), 0);
            WriteRootFile(Relative(file.path) + ".kyrupd", workCopy);
        }
        m_storage->SetChangedFiles(changed, false);
        CKyrUpdClientStorage::TBlockList missing, present;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            if (held.count(i) != 0) {
                EXPECT_TRUE(m_blocks[i]->SaveBlockToWorkCopy(Data(m_blocks[i]), *m_build));
                present.push_back(m_blocks[i]);
            } else {
                missing.push_back(m_blocks[i]);
            }
        }
        EXPECT_TRUE(m_storage->SetMissingBlocks(missing, present, false));
    }

    static std::string Relative(const std::wstring& path) { return KyrWideToUtf8(path); }

    std::vector<char> BlockContent(const STestFile& file, int index) const
    {
        size_t begin = size_t(index) * m_build->m_hashedBlockSize;
        size_t end = std::min(file.content.size(), begin + m_build->m_hashedBlockSize);
        return std::vector<char>(file.content.begin() + static_cast<long>(begin),
                                 file.content.begin() + static_cast<long>(end));
    }
    const std::vector<char>& Data(const TBlock& block) const { return m_content.at(block.Get()); }
    std::vector<char> Hash(const TBlock& block) const
    {
        std::vector<char> hash;
        EXPECT_TRUE(block->GetHashAndSize(*m_build, &hash, nullptr));
        return hash;
    }
    int NumUnits(const TBlock& block) const
    {
        int size = static_cast<int>(Data(block).size());
        return (size + m_build->m_transferUnitSize - 1) / m_build->m_transferUnitSize;
    }
    std::vector<char> Unit(const TBlock& block, int unit) const
    {
        const std::vector<char>& data = Data(block);
        size_t begin = size_t(unit) * m_build->m_transferUnitSize;
        size_t end = std::min(data.size(), begin + m_build->m_transferUnitSize);
        return std::vector<char>(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end));
    }
    // Every unit of the block, as the update server sends them; corruptUnit >= 0 flips a byte of it.
    bool DeliverFromUs(const TBlock& block, int corruptUnit = -1)
    {
        for (int unit = 0; unit < NumUnits(block); ++unit) {
            std::vector<char> data = Unit(block, unit);
            if (unit == corruptUnit)
                data[0] ^= 0x20;
            if (!m_storage->SaveReceivedDataFromUs(Hash(block), unit, data))
                return false;
        }
        return true;
    }
    static TBlock AsBlock(const CKyrSmartPtr<CKyrRefTarget>& requested)
    {
        return TBlock(static_cast<CKyrUpdClientMissingBlock*>(requested.Get()));
    }
    std::vector<TBlock> RequestFromUs(int maximum)
    {
        TKyrUpdBlockRequest request;
        EXPECT_TRUE(m_storage->GetNextRequestForUs(maximum, request));
        std::vector<TBlock> blocks;
        for (const auto& entry : request)
            blocks.push_back(AsBlock(entry));
        return blocks;
    }
    // The container each block is in, by block; a block seen twice fails the test.
    std::map<const CKyrUpdClientMissingBlock*, CKyrUpdClientStorage::EContainer> Where() const
    {
        std::map<const CKyrUpdClientMissingBlock*, CKyrUpdClientStorage::EContainer> where;
        m_storage->VisitBlocks([&](CKyrUpdClientStorage::EContainer container, int, const TBlock& block) {
            EXPECT_TRUE(where.emplace(block.Get(), container).second) << "a block in two containers";
        });
        return where;
    }
    int Count(CKyrUpdClientStorage::EContainer container) const
    {
        int count = 0;
        for (const auto& entry : Where())
            count += entry.second == container ? 1 : 0;
        return count;
    }
    // Every block is in exactly one container; the missing count and size match the missing
    // containers; every held block is flagged in its work copy.
    void CheckInvariants() const
    {
        auto where = Where();
        EXPECT_EQ(where.size(), m_blocks.size());
        int missing = 0;
        int64_t missingSize = 0;
        std::map<std::string, std::vector<char>> workCopies;
        for (const TBlock& block : m_blocks) {
            auto found = where.find(block.Get());
            if (found == where.end()) {
                ADD_FAILURE() << "a block in no container";
                continue;
            }
            if (found->second != CKyrUpdClientStorage::BLOCKS_PRESENT) {
                ++missing;
                missingSize += static_cast<int64_t>(Data(block).size());
            } else {
                std::string path = Relative(block->GetFile()->m_path) + ".kyrupd";
                if (workCopies.count(path) == 0)
                    workCopies[path] = ReadRootFile(path);
                const std::vector<char>& workCopy = workCopies[path];
                size_t flag = static_cast<size_t>(block->GetFile()->m_size) + static_cast<size_t>(block->GetBlockIndex());
                EXPECT_TRUE(flag < workCopy.size() && workCopy[flag] == 1);
            }
        }
        EXPECT_EQ(m_storage->GetNumberOfMissingBlocks(), missing);
        EXPECT_EQ(m_storage->GetSizeOfMissingBlocks(), missingSize);
    }
    // Every work copy holds its file's content and all flags set.
    void ExpectComplete() const
    {
        for (const STestFile& file : m_files) {
            std::vector<char> expected = file.content;
            expected.resize(file.content.size() + static_cast<size_t>(m_build->CalcBlockCount(file.content.size())), 1);
            EXPECT_EQ(ReadRootFile(Relative(file.path) + ".kyrupd"), expected) << Relative(file.path);
        }
    }

    std::vector<STestFile> m_files;
    CKyrSmartPtr<CKyrBuildInfo> m_build;
    std::unique_ptr<CKyrUpdClientStorage> m_storage;
    std::vector<TBlock> m_blocks;
    std::map<const CKyrUpdClientMissingBlock*, std::vector<char>> m_content;
};
