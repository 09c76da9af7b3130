// The catalogue as a whole: registration order, member counts and sizes, class ids, initial values,
// and the generic operations (create by name, clone, copy, compare, serialize) over every class.

#include <gtest/gtest.h>
#include <set>

#include "Utils/CKyrCrc32.h"
#include "tests/RpcArgs/KyrRpcArgsTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"

using namespace kyr_rpc_args_test;

namespace {

// Holds every class of the RPC argument catalogue against a hand-written table, then runs the
// generic record operations over all of them. The class table yields a meta info per class, its
// name goes to Create, and the record that comes back is examined through its own meta info,
// member by member. Because everything is made by name, the classes must be registered first,
// which the fixture does before each test. The tests share only that registry; the one that
// empties it fills it again before it ends.
class RpcArgsCatalogue : public testing::Test
{
protected:
    void SetUp() override { CKyrRpcArgs::RegisterAll(); }
};

// Every class in registration order with its member count and what GetSize adds up: the bytes of its
// fixed-size members, then how many narrow strings, wide strings and vectors it holds.
struct SClassRow
{
    // Full name with its CKyrRpcArgs:: prefix. It is the key for Create and FindByName, and the
    // class id is the CRC of exactly this text, so a changed spelling changes the id too.
    const char* name;
    int members;
    // CPaintAction, for example, has three 64-bit ids and nothing else, so 3 * 8 = 24. Strings and
    // vectors are left out here and counted in the next three fields.
    unsigned fixedBytes;
    int strings;
    int wideStrings;
    int vectors;
};

// Rows are matched to GetClassTable by index, not by name. A class added to the catalogue needs
// its row at the same position, or every row after it is compared with the wrong class.
const SClassRow kClasses[] = {
    {"CKyrRpcArgs::CId", 1, 8, 0, 0, 0},
    {"CKyrRpcArgs::CIdArray", 1, 0, 0, 0, 1},
    {"CKyrRpcArgs::CString", 1, 0, 1, 0, 0},
    {"CKyrRpcArgs::CWString", 1, 0, 0, 1, 0},
    {"CKyrRpcArgs::CObjectInfo", 6, 20, 0, 0, 2},
    {"CKyrRpcArgs::CPaintAction", 3, 24, 0, 0, 0},
    {"CKyrRpcArgs::CAppearanceAction", 4, 32, 0, 0, 0},
    {"CKyrRpcArgs::CBuffInstanceDesc", 11, 62, 0, 0, 0},
    {"CKyrRpcArgs::CRcPlayerInGame", 8, 40, 0, 0, 0},
    {"CKyrRpcArgs::CSvPlayerInGame", 4, 28, 0, 0, 0},
    {"CKyrRpcArgs::CSvPlayerEobStatistics", 2, 12, 0, 0, 0},
    {"CKyrRpcArgs::CPlayerName", 2, 8, 0, 1, 0},
    {"CKyrRpcArgs::CPlayerInfo", 5, 20, 0, 2, 0},
    {"CKyrRpcArgs::CPlayerChatInfo", 2, 12, 0, 0, 0},
    {"CKyrRpcArgs::CClanGroupInfo", 3, 16, 0, 1, 0},
    {"CKyrRpcArgs::CFriendInfo", 6, 28, 0, 2, 0},
    {"CKyrRpcArgs::CFriendState", 7, 32, 0, 2, 0},
    {"CKyrRpcArgs::CFriendGroupMemberInfo", 6, 28, 0, 1, 0},
    {"CKyrRpcArgs::CClanMemberInfo", 6, 32, 0, 1, 0},
    {"CKyrRpcArgs::CChallengeInfo", 15, 100, 0, 2, 0},
    {"CKyrRpcArgs::CClanGroupMemberInfo", 6, 28, 0, 1, 0},
    {"CKyrRpcArgs::CSpectatorChallengeInfo", 8, 32, 0, 4, 0},
    {"CKyrRpcArgs::CUpdatableApplication", 1, 4, 0, 0, 0},
    {"CKyrRpcArgs::CJsHost", 3, 8, 2, 0, 0},
    {"CKyrRpcArgs::CJsSqlServer", 3, 16, 1, 0, 0},
    {"CKyrRpcArgs::CJsSqlDb", 6, 20, 3, 0, 0},
    {"CKyrRpcArgs::CJsAppAs", 7, 45, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppBp", 5, 40, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppJc", 4, 32, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppJs", 4, 32, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppCs", 8, 49, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppGa", 5, 40, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppGm", 15, 109, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppLs", 7, 45, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppMs", 6, 41, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppMu", 3, 20, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppPc", 5, 40, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppPx", 6, 41, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppSs", 8, 49, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppStp", 6, 41, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppUs", 7, 45, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppRc", 8, 53, 0, 0, 0},
    {"CKyrRpcArgs::CJsAppSv", 7, 45, 0, 0, 0},
    {"CKyrRpcArgs::CAppSettings", 3, 12, 1, 0, 0},
    {"CKyrRpcArgs::CJsSettings", 4, 16, 2, 0, 0},
    {"CKyrRpcArgs::CJsStatistics", 3, 12, 1, 0, 0},
    {"CKyrRpcArgs::CBsBuildParams", 10, 10, 3, 0, 3},
    {"CKyrRpcArgs::CBsLog", 2, 4, 1, 0, 0},
    {"CKyrRpcArgs::CUsCrashDump", 2, 0, 1, 0, 1},
    {"CKyrRpcArgs::CUsLogFile", 2, 0, 1, 0, 1},
    {"CKyrRpcArgs::CUsUserSysInfo", 19, 92, 0, 7, 0},
    {"CKyrRpcArgs::CUsUpdaterInfo", 16, 26, 2, 6, 0},
    {"CKyrRpcArgs::CUsHash", 1, 0, 0, 0, 1},
    {"CKyrRpcArgs::CUsTransferUnitInfo", 2, 4, 0, 0, 1},
    {"CKyrRpcArgs::CUsTransferUnit", 3, 4, 0, 0, 2},
    {"CKyrRpcArgs::CUsBuildInfo", 1, 0, 0, 0, 1},
    {"CKyrRpcArgs::CNetAddress", 2, 4, 1, 0, 0},
    {"CKyrRpcArgs::CGaSsTournamentGameSetUpdate", 3, 32, 0, 0, 0},
    {"CKyrRpcArgs::CRmiInitObjectParams", 1, 0, 0, 0, 1},
    {"CKyrRpcArgs::CRmiCall", 1, 0, 0, 0, 1},
    {"CKyrRpcArgs::CRmiLocatedObject", 3, 20, 0, 0, 0},
    {"CKyrRpcArgs::CRmiObject", 3, 16, 0, 0, 0},
    {"CKyrRpcArgs::CRmiKey", 2, 12, 0, 0, 0},
    {"CKyrRpcArgs::CChatChannel", 5, 17, 0, 1, 0},
    {"CKyrRpcArgs::CChatChannelUsers", 2, 12, 0, 0, 0},
    {"CKyrRpcArgs::CPublicChatConfig", 4, 13, 0, 0, 0},
    {"CKyrRpcArgs::CBattleChatConfig", 2, 5, 0, 0, 0},
    {"CKyrRpcArgs::CChatMessage", 6, 33, 0, 2, 0},
    {"CKyrRpcArgs::CChatPlayerInfo", 5, 21, 0, 1, 0},
};

TEST_F(RpcArgsCatalogue, ClassTableOrderMembersSizesAndDistinctIds)
{
    auto table = CKyrRpcArgs::GetClassTable();
    // Fatal on purpose: the loop below indexes kClasses with positions of the table and would run
    // past its end if the table were longer.
    ASSERT_EQ(table.size(), std::size(kClasses));
    // What one empty member of each owning kind adds to GetSize.
    const unsigned stringSize = CKyrRpcArgs::CString().GetSize();
    const unsigned wideSize = CKyrRpcArgs::CWString().GetSize();
    // The three sample classes have one member and no fixed bytes in their rows, so their GetSize
    // is the share of that member alone. One vector class stands for all, which relies on an empty
    // vector adding the same whatever its element type.
    const unsigned vectorSize = CKyrRpcArgs::CUsHash().GetSize();

    std::set<uint32_t> ids;
    for (size_t i = 0; i < table.size(); ++i) {
        const SClassRow& row = kClasses[i];
        SCOPED_TRACE(row.name);
        // Each table entry is a function returning a reference to the class's meta info. The
        // checks below compare its address, so the registry and the record must lead to this very
        // object and not to an equal one.
        CKyrMetaInfo& metaInfo = table[i]();
        EXPECT_EQ(metaInfo.GetClassName(), row.name);
        EXPECT_EQ(metaInfo.GetClassId(), CKyrCrc32::CalcString(row.name));
        EXPECT_EQ(CKyrMetaInfo::FindByName(row.name), &metaInfo);
        ids.insert(metaInfo.GetClassId());
        // Stops here on a mismatch, since the size check further down would only repeat the same
        // error less clearly.
        ASSERT_EQ(metaInfo.GetMembers().size(), static_cast<size_t>(row.members));

        // Members are listed in declaration order and every one starts with "m_".
        int lastOffset = -1;
        // Starting from -1 lets the first member sit at offset 0. The strict comparison also
        // rejects a member that is listed twice, as its offset would not grow.
        for (const auto& member : metaInfo.GetMembers()) {
            EXPECT_GT(member->GetMemberOffset(), lastOffset) << member->GetMemberName();
            lastOffset = member->GetMemberOffset();
            EXPECT_EQ(member->GetMemberName().compare(0, 2, "m_"), 0);
        }

        TRecordPtr record = Create(row.name);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->GetClassName(), row.name);
        EXPECT_EQ(record->GetMetaInfo(), &metaInfo);
        // For CBsBuildParams the sum is 10 + 3 * stringSize + 0 * wideSize + 3 * vectorSize. The
        // record must be fresh, because the sample sizes were taken from empty members.
        EXPECT_EQ(record->GetSize(),
                  row.fixedBytes + row.strings * stringSize + row.wideStrings * wideSize + row.vectors * vectorSize);
        // Records made after registration add no members.
        EXPECT_EQ(metaInfo.GetMembers().size(), static_cast<size_t>(row.members));
    }
    // No two names share a class id, so none replaced another in the registry.
    EXPECT_EQ(ids.size(), table.size());
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("is already registered"));

    // Registering again restores an emptied registry.
    CKyrMetaInfo::DestroyRegistry();
    // Proves the registry was really emptied; otherwise the lookups after RegisterAll could
    // succeed on leftovers.
    EXPECT_EQ(CKyrMetaInfo::FindByName("CKyrRpcArgs::CId"), nullptr);
    CKyrRpcArgs::RegisterAll();
    // The count rules out extra entries and the loop after it rules out missing ones, so together
    // they show the registry holds exactly the catalogue.
    EXPECT_EQ(CKyrMetaInfo::GetRegisteredCount(), table.size());
    for (const SClassRow& row : kClasses)
        EXPECT_NE(CKyrMetaInfo::FindByName(row.name), nullptr) << row.name;
}

// A new record holds -1 in the members whose tables give it, null in nullable members, and zero or
// empty in every other member.
TEST_F(RpcArgsCatalogue, NewRecordsHoldTheirInitialValues)
{
    // Keys are class and member together, because the member name alone is ambiguous: m_id starts
    // at -1 in CChatChannel but at 0 in CId.
    const std::set<std::string> minusOne = {
        "CKyrRpcArgs::CChatChannel.m_id",           "CKyrRpcArgs::CChatChannelUsers.m_id",
        "CKyrRpcArgs::CPaintAction.m_itemInstanceId", "CKyrRpcArgs::CPaintAction.m_rPaintItemId",
        "CKyrRpcArgs::CPaintAction.m_gPaintItemId", "CKyrRpcArgs::CAppearanceAction.m_slotInstanceId",
        "CKyrRpcArgs::CAppearanceAction.m_appearanceItemId", "CKyrRpcArgs::CAppearanceAction.m_rPaintItemId",
        "CKyrRpcArgs::CAppearanceAction.m_gPaintItemId",
    };
    size_t minusOneSeen = 0;
    for (const SClassRow& row : kClasses) {
        TRecordPtr record = Create(row.name);
        ASSERT_NE(record, nullptr) << row.name;
        for (const auto& member : record->GetMetaInfo()->GetMembers()) {
            std::string where = std::string(row.name) + "." + member->GetMemberName();
            SCOPED_TRACE(where);
            const bool isMinusOne = minusOne.count(where) > 0;
            // Counts the entries of the set that were met, for the check after the loops.
            minusOneSeen += isMinusOne ? 1 : 0;
            VisitMember(*record, *member, [&](auto& value) {
                using T = std::decay_t<decltype(value)>;
                // This branch has to come before the arithmetic one, which would also match
                // int64_t and demand 0 even where -1 is right. The last branch is left with the
                // strings and vectors, which are asked for empty().
                if constexpr (std::is_same_v<T, int64_t>)
                    EXPECT_EQ(value, isMinusOne ? -1 : 0);
                else if constexpr (std::is_arithmetic_v<T>)
                    EXPECT_EQ(value, T{});
                else if constexpr (std::is_same_v<T, Vec3>)
                    EXPECT_TRUE(value.x == 0 && value.y == 0 && value.z == 0);
                else if constexpr (std::is_same_v<T, TKyrGuid>)
                    EXPECT_FALSE(value.IsValid());
                else if constexpr (std::is_same_v<T, SKyrDateTime>)
                    EXPECT_EQ(value, SKyrDateTime{});
                else if constexpr (std::is_same_v<T, CKyrVariant<int>>)
                    EXPECT_TRUE(value.IsNull());
                else
                    EXPECT_TRUE(value.empty());
            });
        }
    }
    // Catches a misspelled or outdated key. Such a key matches no member, so with one wrong name
    // out of nine only eight would be seen.
    EXPECT_EQ(minusOneSeen, minusOne.size());
}

// Every class: create by name, fill every member, write under the RPC serializer, read into a second
// record made by name, compare; clone and compare; make each member differ in turn; and no truncation
// of the wire form reads.
TEST_F(RpcArgsCatalogue, EveryClassRoundTripsClonesAndComparesMemberByMember)
{
    auto table = CKyrRpcArgs::GetClassTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string name = table[i]().GetClassName();
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(name + " seed " + std::to_string(seed));
            // The seed depends only on the class name and the loop counter, so a failure reported
            // for "seed 2" comes back with the same values on the next run.
            TRandom random(CKyrCrc32::CalcString(name.c_str()) * 7919 + seed);
            TRecordPtr written = Create(name);
            ASSERT_NE(written, nullptr);
            FillRecord(*written, random);

            bool ok = false;
            std::vector<uint8_t> bytes = WriteRecord(*written, &ok);
            ASSERT_TRUE(ok);
            // An empty form would let the truncation loop below pass without trying a single cut.
            ASSERT_FALSE(bytes.empty());
            TRecordPtr read = Create(name);
            int consumed = 0;
            ASSERT_TRUE(ReadRecord(*read, bytes, &consumed));
            // Equality alone would not notice bytes left unread at the end.
            EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
            EXPECT_TRUE(read->IsEqual(*written));
            EXPECT_FALSE(read->IsNotEqual(*written));
            // Writing the copy again compares the wire forms directly, which also covers any
            // difference that IsEqual does not look at.
            EXPECT_EQ(WriteRecord(*read), bytes);

            TRecordPtr clone = written->Clone();
            ASSERT_NE(clone, nullptr);
            EXPECT_STREQ(clone->GetClassName(), name.c_str());
            EXPECT_TRUE(clone->IsEqual(*written));

            for (const auto& member : written->GetMetaInfo()->GetMembers()) {
                SCOPED_TRACE(member->GetMemberName());
                // A new clone for each member keeps the others equal, so a failed comparison can
                // be blamed on this member alone.
                TRecordPtr changed = written->Clone();
                VisitMember(*changed, *member, [](auto& value) { Change(value); });
                EXPECT_TRUE(member->IsDifferent(changed.Get(), written.Get()));
                EXPECT_FALSE(changed->IsEqual(*written));
                EXPECT_TRUE(changed->IsNotEqual(*written));
                // Copies the original back over the altered record, showing that Copy overwrites a
                // value already there and not just an initial one.
                EXPECT_TRUE(changed->Copy(*written));
                EXPECT_TRUE(changed->IsEqual(*written));
            }

            // Runs from 0 bytes up to one less than the full length. A 5-byte form is cut to 0, 1,
            // 2, 3 and 4 bytes, and each must fail because the format has no optional tail.
            for (size_t cut = 0; cut < bytes.size(); ++cut) {
                // A failed read may already have stored the members before the cut, so each prefix
                // gets a record of its own.
                TRecordPtr partial = Create(name);
                std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
                EXPECT_FALSE(ReadRecord(*partial, prefix)) << "cut at " << cut;
            }
            // The short reads above trip this bounds assertion in the reader, so it is declared as
            // expected. The number of hits is not compared here, as it depends on the length of
            // the form.
            KyrTestEnv().ExpectKyrAssert("m_curOffset + _size <= m_bufferSize");
        }
    }
}

// Compares every class with every other, so a record must answer yes on the diagonal only. Equal
// layouts must not count as kinship: CJsAppBp and CJsAppGa both have 5 members and 40 bytes, yet
// each has to deny being the other.
TEST_F(RpcArgsCatalogue, IsKindOfKnowsOnlyItsOwnClass)
{
    auto table = CKyrRpcArgs::GetClassTable();
    for (size_t i = 0; i < table.size(); ++i) {
        TRecordPtr record = Create(table[i]().GetClassName());
        ASSERT_NE(record, nullptr);
        for (size_t j = 0; j < table.size(); ++j)
            EXPECT_EQ(record->IsKindOf(&table[j]()), i == j)
                << record->GetClassName() << " / " << table[j]().GetClassName();
    }
}

} // namespace
