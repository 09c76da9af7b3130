// Wire forms of catalogue records under the RPC serializer, the vector limits, refused copies
// between classes, and the comparison rules of floats, Vec3 and nullable members.

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

#include "tests/RpcArgs/KyrRpcArgsTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"

using namespace kyr_rpc_args_test;
using namespace CKyrRpcArgs;

namespace {

class RpcArgsWire : public testing::Test
{
protected:
    void SetUp() override { CKyrRpcArgs::RegisterAll(); }
};

CString MakeString(const char* text)
{
    CString element;
    element.m_string = text;
    return element;
}

struct SGolden
{
    const char* shape;
    std::function<TRecordPtr()> make;
    const char* hex;
};

// Packed integers: a 32-bit value v takes (v << 3) | (bytes - 1), a 64-bit value (v << 4) | (bytes - 1),
// little-endian. Elements of plain-value vectors are never packed; floats are IEEE-754 little-endian;
// a date-time is 9 bytes; a wide string counts UTF-16 units.
const SGolden kGoldens[] = {
    {"CIdArray: ids as a block of 8-byte values",
     [] {
         CKyrSmartPtr<CIdArray> record(new CIdArray());
         record->m_ids = {1, -2};
         return TRecordPtr(record);
     },
     "10 01 00 00 00 00 00 00 00 FE FF FF FF FF FF FF FF"},
    {"CBsBuildParams: int vectors unpacked, an empty vector, records in a vector",
     [] {
         CKyrSmartPtr<CBsBuildParams> record(new CBsBuildParams());
         record->m_buildType = 7;
         record->m_revision = 300;
         record->m_qelVerName = "v1";
         record->m_packs = {1, 2, 3};
         record->m_commit = true;
         record->m_qelVerSubversion = "s";
         record->m_macros = {MakeString("A"), MakeString("BC")};
         return TRecordPtr(record);
     },
     "38 61 09 10 76 31 00 00 18 01 00 00 00 02 00 00 00 03 00 00 00 01 00 08 73 10 08 41 10 42 43"},
    {"CChallengeInfo: wide strings, a date-time, null and set nullable ints",
     [] {
         CKyrSmartPtr<CChallengeInfo> record(new CChallengeInfo());
         record->m_challengeId = 5;
         record->m_opponentGroupId = -1;
         record->m_opponentClanName = L"\u00C4";
         record->m_opponentGroupName = L"\U0001F600";
         record->m_levelId = 300;
         record->m_date = SKyrDateTime{2024, 2, 29, 13, 45, 59, 123};
         record->m_state = 2;
         record->m_initialTeamId = 1;
         record->m_clanGroupGameTypeId = 7;
         record->m_maxPlayerCount = 10;
         record->m_minPlayerLevel = 99;
         record->m_minPlayerLevel.SetNull(); // null: only the flag travels
         record->m_maxPlayerLevel = 0;
         return TRecordPtr(record);
     },
     "50 00 F8 FF FF FF FF FF FF FF 0F 08 C4 00 10 3D D8 00 DE C1 12 "
     "E8 07 02 1D 0D 2D 3B 7B 00 20 10 00 70 01 00 50 01 00 00"},
    {"CBuffInstanceDesc: identifier, bools, Vec3 as three floats, unsigned top bit",
     [] {
         CKyrSmartPtr<CBuffInstanceDesc> record(new CBuffInstanceDesc());
         record->m_nUid = 1;
         record->m_nStorageId = 2;
         record->m_nCasterGuid.Set(3);
         record->m_bOnCaster = true;
         record->m_vSourcePos = Vec3{1.0f, -2.0f, 0.5f};
         record->m_fCriticalPower = 1.5f;
         record->m_iAttackType = 4;
         record->m_iItemId = 9;
         record->m_uiCreationFlags = 0x80000001u;
         return TRecordPtr(record);
     },
     "08 20 18 01 00 00 00 80 3F 00 00 00 C0 00 00 00 3F "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 C0 3F 20 90 0C 00 00 00 04"},
    {"CUsTransferUnit: byte vectors and the unit index -1",
     [] {
         CKyrSmartPtr<CUsTransferUnit> record(new CUsTransferUnit());
         for (int i = 0; i < 20; ++i)
             record->m_hash.push_back(static_cast<char>(i));
         record->m_transferUnitIndex = -1;
         record->m_data = {'a', 'b'};
         return TRecordPtr(record);
     },
     "A0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 FC FF FF FF 07 10 61 62"},
    {"CChatMessage: one-byte integer, empty wide string, date-time",
     [] {
         CKyrSmartPtr<CChatMessage> record(new CChatMessage());
         record->m_MsgType = 'x';
         record->m_SenderId = 1;
         record->m_ChannelId = 2;
         record->m_SenderName = L"Ann";
         record->m_MsgTime = SKyrDateTime{1999, 12, 31, 23, 59, 59, 999};
         return TRecordPtr(record);
     },
     "78 10 20 18 41 00 6E 00 6E 00 00 CF 07 0C 1F 17 3B 3B E7 03"},
    {"CId: one member and nothing around it",
     [] {
         CKyrSmartPtr<CId> record(new CId());
         record->m_id = 3;
         return TRecordPtr(record);
     },
     "30"},
};

TEST_F(RpcArgsWire, GoldenBytesUnderTheRpcSerializer)
{
    for (const SGolden& golden : kGoldens) {
        SCOPED_TRACE(golden.shape);
        TRecordPtr record = golden.make();
        bool ok = false;
        std::vector<uint8_t> bytes = WriteRecord(*record, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(Hex(bytes), golden.hex);

        TRecordPtr read(record->CreateInstance());
        int consumed = 0;
        ASSERT_TRUE(ReadRecord(*read, bytes, &consumed));
        EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
        EXPECT_TRUE(read->IsEqual(*record));
    }
}

// Limits of the RPC serializer: 1,048,576 plain values per vector (here bytes of a build-information
// file) and 102,400 records (here the macros of build parameters, the catalogue's one vector of
// records). A count from the wire above the limit, or negative, is refused before anything is
// allocated and leaves the vector as it was; a writer's over-long vector writes nothing.
TEST_F(RpcArgsWire, VectorLimitsAtLimitAboveAndNegative)
{
    const int kPlainLimit = 1048576;
    const int kRecordLimit = 102400;
    const std::string kLimitLine = "Number of items in vector exceeded the limit, items: ";

    // What a build-params record writes before its macros.
    CBsBuildParams prefixRecord;
    std::vector<uint8_t> prefix = WriteRecord(prefixRecord);
    ASSERT_EQ(prefix.back(), 0x00);
    prefix.pop_back();

    struct SReadCase
    {
        const char* what;
        bool records;
        int count;
        bool accepted;
        const char* line;
    };
    const SReadCase kReads[] = {
        {"plain at the limit", false, kPlainLimit, true, nullptr},
        {"plain above the limit", false, kPlainLimit + 1, false, "1048577, limit: 1048576, type: char"},
        {"plain negative", false, -1, false, "-1, limit: 1048576, type: char"},
        {"plain most negative", false, std::numeric_limits<int>::min(), false,
         "-2147483648, limit: 1048576, type: char"},
        {"plain zero empties", false, 0, true, nullptr},
        {"records at the limit", true, kRecordLimit, true, nullptr},
        {"records above the limit", true, kRecordLimit + 1, false,
         "102401, limit: 102400, type: class CKyrRpcArgs::CString"},
        {"records negative", true, -1, false, "-1, limit: 102400, type: class CKyrRpcArgs::CString"},
        {"records zero empties", true, 0, true, nullptr},
    };
    for (const SReadCase& c : kReads) {
        SCOPED_TRACE(c.what);
        KyrTestEnv().Capture().Clear();
        // Enough bytes behind the count for every element (a byte each: data bytes, empty strings).
        const size_t elements = c.count > 0 ? static_cast<size_t>(c.count) : 0;
        std::vector<uint8_t> bytes = Concat(c.records ? prefix : std::vector<uint8_t>(), PackedCount(c.count));
        bytes.resize(bytes.size() + elements, 0x00);

        if (c.records) {
            CKyrSmartPtr<CBsBuildParams> record(new CBsBuildParams());
            record->m_macros = {MakeString("kept")};
            EXPECT_EQ(ReadRecord(*record, bytes), c.accepted);
            if (c.accepted)
                EXPECT_EQ(record->m_macros.size(), elements);
            else
                EXPECT_TRUE(record->m_macros.size() == 1 && record->m_macros[0].m_string == "kept");
        } else {
            CKyrSmartPtr<CUsBuildInfo> record(new CUsBuildInfo());
            record->m_data = {'k'};
            EXPECT_EQ(ReadRecord(*record, bytes), c.accepted);
            EXPECT_EQ(record->m_data, c.accepted ? std::vector<char>(elements, 0) : std::vector<char>{'k'});
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(kLimitLine + c.line));
        } else {
            EXPECT_FALSE(KyrTestEnv().Capture().Contains(kLimitLine));
        }
    }

    // Writing: the limit goes out; one more writes nothing of the vector, not even its count.
    CKyrSmartPtr<CUsBuildInfo> plain(new CUsBuildInfo());
    plain->m_data.assign(kPlainLimit, 'x');
    bool ok = false;
    EXPECT_EQ(WriteRecord(*plain, &ok).size(), PackedCount(kPlainLimit).size() + kPlainLimit);
    EXPECT_TRUE(ok);
    plain->m_data.push_back('x');
    EXPECT_TRUE(WriteRecord(*plain, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("numElements <= m_maxItemsFundamental"), 1);

    CKyrSmartPtr<CBsBuildParams> records(new CBsBuildParams());
    records->m_macros.resize(kRecordLimit);
    EXPECT_EQ(WriteRecord(*records, &ok).size(), prefix.size() + PackedCount(kRecordLimit).size() + kRecordLimit);
    EXPECT_TRUE(ok);
    records->m_macros.emplace_back();
    EXPECT_EQ(WriteRecord(*records, &ok), prefix);
    EXPECT_FALSE(ok);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("numElements <= m_maxItemsDerived"), 1);
}

// Copy between records of different classes is refused even where the member lists agree, with the
// destination's class named first, and changes nothing.
TEST_F(RpcArgsWire, CopyBetweenClassesIsRefused)
{
    const std::pair<const char*, const char*> kPairs[] = {
        {"CKyrRpcArgs::CWString", "CKyrRpcArgs::CString"},
        {"CKyrRpcArgs::CBattleChatConfig", "CKyrRpcArgs::CPublicChatConfig"},
        {"CKyrRpcArgs::CRmiInitObjectParams", "CKyrRpcArgs::CRmiCall"},
        {"CKyrRpcArgs::CJsAppLs", "CKyrRpcArgs::CJsAppUs"},
        {"CKyrRpcArgs::CJsStatistics", "CKyrRpcArgs::CAppSettings"},
        {"CKyrRpcArgs::CUsLogFile", "CKyrRpcArgs::CUsCrashDump"},
    };
    TRandom random(11);
    for (const auto& [destinationName, sourceName] : kPairs) {
        SCOPED_TRACE(destinationName);
        TRecordPtr destination = Create(destinationName);
        TRecordPtr source = Create(sourceName);
        ASSERT_TRUE(destination != nullptr && source != nullptr);
        FillRecord(*destination, random);
        FillRecord(*source, random);
        TRecordPtr before = destination->Clone();

        EXPECT_FALSE(destination->Copy(*source));
        EXPECT_TRUE(destination->IsEqual(*before));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(std::string("CKyrMetaInfoBaseClass::Copy. MetaInfo names '") +
                                                    destinationName + "' and '" + sourceName + "' are not equal"));
    }
}

TEST_F(RpcArgsWire, FloatVec3AndNullableComparison)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // A NaN makes a record differ from itself, in a float member, a float vector or a Vec3.
    CKyrSmartPtr<CSvPlayerEobStatistics> statistics(new CSvPlayerEobStatistics());
    statistics->m_value = nan;
    EXPECT_TRUE(statistics->IsNotEqual(*statistics));
    CKyrSmartPtr<CObjectInfo> object(new CObjectInfo());
    object->m_arTypedXp = {1.0f, nan};
    EXPECT_TRUE(object->IsNotEqual(*object));
    CKyrSmartPtr<CBuffInstanceDesc> buff(new CBuffInstanceDesc());
    buff->m_vHitPos.y = nan;
    EXPECT_TRUE(buff->IsNotEqual(*buff));

    // -0 and +0 are equal components.
    CKyrSmartPtr<CBuffInstanceDesc> negativeZero(new CBuffInstanceDesc());
    CKyrSmartPtr<CBuffInstanceDesc> positiveZero(new CBuffInstanceDesc());
    negativeZero->m_vSourcePos = Vec3{1.0f, 2.0f, -0.0f};
    positiveZero->m_vSourcePos = Vec3{1.0f, 2.0f, 0.0f};
    EXPECT_TRUE(negativeZero->IsEqual(*positiveZero));

    // Two nulls are equal whatever they store; a set bound against a null one is not.
    CKyrSmartPtr<CChallengeInfo> a(new CChallengeInfo());
    CKyrSmartPtr<CChallengeInfo> b(new CChallengeInfo());
    a->m_minPlayerCount = 3;
    a->m_minPlayerCount.SetNull();
    b->m_minPlayerCount = 4;
    b->m_minPlayerCount.SetNull();
    EXPECT_TRUE(a->IsEqual(*b));
    b->m_maxPlayerCount = 10;
    EXPECT_TRUE(a->IsNotEqual(*b));

    // Order matters in vectors; equal records in a vector of records are equal.
    CKyrSmartPtr<CBsBuildParams> first(new CBsBuildParams());
    CKyrSmartPtr<CBsBuildParams> second(new CBsBuildParams());
    first->m_projects = {1, 2};
    second->m_projects = {2, 1};
    EXPECT_TRUE(first->IsNotEqual(*second));
    second->m_projects = {1, 2};
    first->m_macros = {MakeString("X")};
    second->m_macros = {MakeString("X")};
    EXPECT_TRUE(first->IsEqual(*second));
    // A copied vector of records holds records of its own.
    ASSERT_TRUE(second->Copy(*first));
    second->m_macros[0].m_string = "Y";
    EXPECT_EQ(first->m_macros[0].m_string, "X");
}

// The Vec3 member: refused whole by a serializer without templates; on a short read the components
// after the failing one keep their values.
TEST_F(RpcArgsWire, Vec3NeedsTemplatesAndStopsAtTheFirstFailingComponent)
{
    CKyrSmartPtr<CBuffInstanceDesc> record(new CBuffInstanceDesc());
    const CKyrBaseTypeCont* position = FindMember(*record, "m_vSourcePos");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(position->GetTypeName(), "Vec3");
    EXPECT_EQ(position->GetSize(record.Get()), 12u);
    record->m_vSourcePos = Vec3{1.0f, 2.0f, 3.0f};

    CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
    CKyrSmartPtr<CKyrSerializerPacked> noTemplates(
        new CKyrSerializerPacked(nullptr, writer.Get(), 1048576, 102400, false, true));
    EXPECT_FALSE(position->Serialize(record.Get(), *noTemplates));
    EXPECT_EQ(writer->GetSize(), 0);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_allowTemplates"), 1);

    // 8 bytes: x and y are read, z fails and keeps its value.
    const std::vector<uint8_t> shortInput = {0x00, 0x00, 0x20, 0x41, 0x00, 0x00, 0xA0, 0x41};
    EXPECT_FALSE(ReadWith(kRpc, shortInput, [&](CKyrSerializer& serializer) {
        return position->Serialize(record.Get(), serializer);
    }));
    EXPECT_EQ(record->m_vSourcePos.x, 10.0f);
    EXPECT_EQ(record->m_vSourcePos.y, 20.0f);
    EXPECT_EQ(record->m_vSourcePos.z, 3.0f);
    KyrTestEnv().ExpectKyrAssert("m_curOffset + _size <= m_bufferSize");
}

} // namespace
