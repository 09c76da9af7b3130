/*
 * Checks the CRC-32 behind the class ids and the reflection layer that describes, creates, copies,
 * compares and serializes records. The record types list their members in RegisterMetaInfo, and
 * Serialize, Copy, Clone and IsEqual are then called on them with no such code in the records
 * themselves. Expected bytes and sizes are written out by hand, so a changed wire format or
 * registration order fails here. The class registry is shared state: the test that destroys it has
 * to put CRecord's static descriptor back.
 */
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <zlib.h>

#include "Utils/CKyrCrc32.h"
#include "Utils/CKyrTypeCont.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Utils/Serializers/KyrSerializerTestUtil.h"

namespace {

class CRecord : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(CRecord, CKyrMetaInfoBaseClass, "CKyrTest::CRecord")
public:
    int m_count = 0;
    std::wstring m_name;
    CKyrVariant<int> m_value;
    // The order of these lines is the order in GetMembers() and on the wire. It also follows the
    // declaration order, which the check for rising offsets relies on.
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CRecord sample;
        KYR_META_MEMBER(metaInfo, sample, "int", m_count);
        KYR_META_MEMBER(metaInfo, sample, "std::wstring", m_name);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<int>", m_value);
    }
};

// Starts with the same int m_count as CRecord, so the two can agree in their first member and
// still have to compare as different. The float serves the NaN case.
class COther : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(COther, CKyrMetaInfoBaseClass, "CKyrTest::COther")
public:
    int m_count = 0;
    CKyrVariant<int64_t> m_id;
    float m_ratio = 0;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        COther sample;
        KYR_META_MEMBER(metaInfo, sample, "int", m_count);
        KYR_META_MEMBER(metaInfo, sample, "TKyrDbId", m_id);
        KYR_META_MEMBER(metaInfo, sample, "float", m_ratio);
    }
};

// A reflected class derived from a reflected class: its own members follow its base's.
class CDerived : public CRecord
{
    KYR_META_CLASS(CDerived, CRecord, "CKyrTest::CDerived")
public:
    std::string m_extra;
    std::vector<CRecord> m_children;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CDerived sample;
        KYR_META_MEMBER(metaInfo, sample, "std::string", m_extra);
        KYR_META_MEMBER(metaInfo, sample, "CRecordVec", m_children);
    }
};

CKyrSmartPtr<CRecord> MakeRecord(int count, const std::wstring& name, int value)
{
    CKyrSmartPtr<CRecord> record(new CRecord());
    record->m_count = count;
    record->m_name = name;
    // Assigning also clears the NULL flag a new variant starts with, so these records are written
    // with flag 00 and a value.
    record->m_value = value;
    return record;
}

TEST(CKyrCrc32, StandardCheckValueAndZlibAgreement)
{
    EXPECT_EQ(CKyrCrc32::CalcString("123456789"), 0xCBF43926u);
    EXPECT_EQ(CKyrCrc32::CalcString(""), 0u);
    EXPECT_EQ(CKyrCrc32::CalcString(nullptr), 0u);
    // One object serves all the texts, so Calc must start afresh on each call; a checksum carried
    // over would fail from the second text on.
    CKyrCrc32 own;
    // The last text has bytes above 0x7F, which are negative where char is signed and match zlib
    // only when treated as unsigned.
    for (const char* text : {"a", "CKyrRpcArgs::CUsUserSysInfo", "The quick brown fox", "\xff\xfe\x80"}) {
        SCOPED_TRACE(text);
        uint32_t expected = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text), strlen(text)));
        EXPECT_EQ(CKyrCrc32::CalcString(text), expected);
        EXPECT_EQ(own.Calc(text), expected);
    }
}

TEST(CKyrMetaInfo, DescribesAndRegistersTheClass)
{
    CKyrMetaInfo& metaInfo = CRecord::GetStaticMetaInfo();
    EXPECT_EQ(metaInfo.GetClassName(), "CKyrTest::CRecord");
    // The id is the CRC-32 of the name's 17 characters without the terminating zero, so renaming a
    // class changes its id.
    EXPECT_EQ(metaInfo.GetClassId(), static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("CKyrTest::CRecord"), 17)));
    EXPECT_EQ(CKyrMetaInfo::Find(metaInfo.GetClassId()), &metaInfo);
    EXPECT_EQ(CKyrMetaInfo::FindByName("CKyrTest::CRecord"), &metaInfo);
    EXPECT_EQ(CKyrMetaInfo::FindByName("CKyrTest::CNone"), nullptr);

    ASSERT_EQ(metaInfo.GetMembers().size(), 3u);
    const char* names[] = {"m_count", "m_name", "m_value"};
    const char* shortNames[] = {"count", "name", "value"};
    // Starting at -1 allows a first member at offset 0 and still demands strictly rising offsets.
    int lastOffset = -1;
    for (size_t i = 0; i < 3; ++i) {
        const CKyrBaseTypeCont& member = *metaInfo.GetMembers()[i];
        EXPECT_EQ(member.GetMemberName(), names[i]);
        EXPECT_EQ(member.GetShortName(), shortNames[i]);
        EXPECT_GT(member.GetMemberOffset(), lastOffset);
        lastOffset = member.GetMemberOffset();
    }

    CKyrSmartPtr<CKyrMetaInfoBaseClass> created(metaInfo.CreateInstance());
    ASSERT_NE(created, nullptr);
    EXPECT_STREQ(created->GetClassName(), "CKyrTest::CRecord");
    EXPECT_TRUE(created->IsKindOf(&metaInfo));
    EXPECT_FALSE(created->IsKindOf(&COther::GetStaticMetaInfo()));
    EXPECT_FALSE(created->IsKindOf(nullptr));
    // Constructing records later adds no members.
    CRecord more;
    EXPECT_EQ(metaInfo.GetMembers().size(), 3u);
}

TEST(CKyrMetaInfo, MemberNamesAndDuplicateIds)
{
    auto registerMembers = [](CKyrMetaInfo& metaInfo) {
        new CKyrTypeCont<int>("int", "", 0, &metaInfo);
        new CKyrTypeCont<int>("int", "m_", 0, &metaInfo);
        new CKyrTypeCont<int>("int", "x", 0, &metaInfo);
    };
    // The call returns a running count for this text, so the test compares the difference: of the
    // three names only the empty one adds to it.
    int before = KyrTestEnv().ExpectKyrAssert("m_strMemberName.size() > 0");
    CKyrMetaInfo first("CKyrTest::CDuplicate", registerMembers, nullptr);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_strMemberName.size() > 0"), before + 1);
    // The prefix is dropped only when something is left after it: "m_count" becomes "count", but
    // "m_" stays whole. The member with the empty name was still added, at index 0, hence indexes
    // 1 and 2 here.
    EXPECT_EQ(first.GetMembers()[1]->GetShortName(), "m_");
    EXPECT_EQ(first.GetMembers()[2]->GetShortName(), "x");
    EXPECT_EQ(first.CreateInstance(), nullptr);

    // A second class under the same id is an error line (not a break) and replaces the first.
    {
        // The inner scope ends this descriptor's life before the next lookup. That lookup finds
        // nothing, so removing the replacement does not bring the first class back.
        CKyrMetaInfo second("CKyrTest::CDuplicate", nullptr, nullptr);
        auto lines = KyrTestEnv().Capture().Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, KYR_LOG_ERROR);
        EXPECT_NE(lines.back().text.find("is already registered"), std::string::npos);
        EXPECT_EQ(lines.back().text.find("KyrAssert"), std::string::npos);
        EXPECT_EQ(CKyrMetaInfo::Find(first.GetClassId()), &second);
    }
    // A destroyed descriptor leaves the registry.
    EXPECT_EQ(CKyrMetaInfo::Find(first.GetClassId()), nullptr);

    // The application's shutdown frees the registry; registering again recreates it.
    size_t registered = CKyrMetaInfo::GetRegisteredCount();
    EXPECT_GT(registered, 0u);
    // The descriptor named first is still alive here; its destructor runs at the end of the test,
    // against a registry that has been recreated without it.
    CKyrMetaInfo::DestroyRegistry();
    EXPECT_EQ(CKyrMetaInfo::GetRegisteredCount(), 0u);
    EXPECT_EQ(CKyrMetaInfo::Find(CRecord::GetStaticMetaInfo().GetClassId()), nullptr);
    CKyrMetaInfo::Register(&CRecord::GetStaticMetaInfo());
    EXPECT_EQ(CKyrMetaInfo::Find(CRecord::GetStaticMetaInfo().GetClassId()), &CRecord::GetStaticMetaInfo());
}

TEST(CKyrMetaInfoBaseClass, MembersGoOnTheWireInRegistrationOrder)
{
    CKyrSmartPtr<CRecord> record = MakeRecord(300, L"ab", 7);
    bool ok = false;
    // A packed number is shifted left by three bits, and the low bits tell how many more bytes
    // follow: 300 becomes 0x960 + 1 = 0x961, sent as 61 09, while 7 fits one byte as 38. The
    // variant's flag is 00 when a value follows.
    std::vector<uint8_t> bytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return record->Serialize(s); }, &ok);
    ASSERT_TRUE(ok);
    // int 300 packed, the name's count and UTF-16LE units, the variant's flag and value.
    EXPECT_EQ(Hex(bytes), "61 09 10 61 00 62 00 00 38");

    CKyrSmartPtr<CRecord> read(new CRecord());
    EXPECT_TRUE(ReadWith(kRpc, bytes, [&](CKyrSerializer& s) { return read->Serialize(s); }));
    EXPECT_TRUE(read->IsEqual(*record));

    // The first failing member stops the record; the members before it keep what was read.
    CKyrSmartPtr<CRecord> partial = MakeRecord(1, L"old", 1);
    // Four bytes hold the whole count (61 09), the name's length of 2 (10) and just one of the
    // name's four bytes. Reading therefore fails inside m_name, after m_count has already become
    // 300.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 4);
    KyrTestEnv().ExpectKyrAssert("m_curOffset + _size <= m_bufferSize");
    EXPECT_FALSE(ReadWith(kRpc, cut, [&](CKyrSerializer& s) { return partial->Serialize(s); }));
    EXPECT_EQ(partial->m_count, 300);
    EXPECT_EQ(partial->m_name, L"old");
}

TEST(CKyrMetaInfoBaseClass, DerivedRecordsIncludeTheirBase)
{
    CKyrSmartPtr<CDerived> derived(new CDerived());
    derived->m_count = 1;
    derived->m_name = L"n";
    derived->m_extra = "x";
    // A default child is written as 00 00 01: count 0, an empty name and the NULL flag with no
    // value after it. Setting the second child's count to 9 turns its first byte into 48.
    derived->m_children.resize(2);
    derived->m_children[1].m_count = 9;
    bool ok = false;
    std::vector<uint8_t> bytes = WriteWith(kRpc, [&](CKyrSerializer& s) { return derived->Serialize(s); }, &ok);
    ASSERT_TRUE(ok);
    // Base members, then own members; the children are the count and two records.
    EXPECT_EQ(Hex(bytes), "08 08 6E 00 01 08 78 10 00 00 01 48 00 01");

    CKyrSmartPtr<CKyrMetaInfoBaseClass> copy = derived->Clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->GetClassName(), "CKyrTest::CDerived");
    EXPECT_TRUE(copy->IsEqual(*derived));
    EXPECT_EQ(static_cast<CDerived*>(copy.Get())->m_name, L"n");
    // The clone must own its children. This change reaches only the original, and the comparison
    // has to go down into the nested record to see it.
    derived->m_children[1].m_value = 4;
    EXPECT_TRUE(copy->IsNotEqual(*derived));
}

TEST(CKyrMetaInfoBaseClass, CopyCompareAndSize)
{
    CKyrSmartPtr<CRecord> a = MakeRecord(1, L"same", 2);
    CKyrSmartPtr<CRecord> b = MakeRecord(1, L"same", 2);
    EXPECT_TRUE(a->IsEqual(*b));
    EXPECT_FALSE(a->IsNotEqual(*b));
    b->m_name = L"other";
    EXPECT_FALSE(a->IsEqual(*b));
    EXPECT_TRUE(a->IsNotEqual(*b));
    EXPECT_TRUE(b->Copy(*a));
    EXPECT_TRUE(a->IsEqual(*b));
    // Two NULL variants are equal whatever they store.
    a->m_value.SetNull();
    b->m_value = 99;
    b->m_value.SetNull();
    EXPECT_TRUE(a->IsEqual(*b));

    // Copying from another class changes nothing and names both classes.
    CKyrSmartPtr<COther> other(new COther());
    other->m_count = 5;
    EXPECT_FALSE(a->Copy(*other));
    EXPECT_EQ(a->m_count, 1);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "CKyrMetaInfoBaseClass::Copy. MetaInfo names 'CKyrTest::CRecord' and 'CKyrTest::COther' are not equal"));

    // Records of different classes never compare equal, even where their first members agree.
    other->m_count = 1;
    EXPECT_FALSE(a->IsEqual(*other));
    EXPECT_FALSE(other->IsEqual(*a));

    // A NaN member differs even from itself.
    EXPECT_TRUE(other->IsEqual(*other));
    // The record is compared with itself, so IsEqual cannot take a shortcut on equal addresses: it
    // has to compare the values, and NaN is unequal to NaN.
    other->m_ratio = std::nanf("");
    EXPECT_TRUE(other->IsNotEqual(*other));

    // int 4 + nullable 64-bit int 9 + float 4.
    EXPECT_EQ(other->GetSize(), 4u + 9u + 4u);
    // int 4 + wide string 28 + nullable int 5.
    EXPECT_EQ(a->GetSize(), 4u + 28u + 5u);
}

} // namespace
