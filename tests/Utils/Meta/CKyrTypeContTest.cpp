/*
 * Checks the nullable variant, the id type and the member descriptors that read a record's fields
 * without knowing its class. A descriptor takes the record and turns its member into SQL text or a
 * database parameter, or compares, copies and measures it. CDbRecord has five nullable members and
 * a plain int, because the plain one takes the failing path for text and parameters. Tests address
 * members by number, so they depend on the registration order.
 */
#include <gtest/gtest.h>

#include "Utils/CKyrTypeCont.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// A database-bound record: nullable members have a text form and a parameter, plain ones do not.
class CDbRecord : public CKyrMetaInfoBaseClass
{
    KYR_META_CLASS(CDbRecord, CKyrMetaInfoBaseClass, "CKyrTest::CDbRecord")
public:
    CKyrVariant<int> m_int;
    CKyrVariant<int64_t> m_id;
    CKyrVariant<SKyrDateTime> m_time;
    CKyrVariant<std::wstring> m_wide;
    CKyrVariant<std::string> m_narrow;
    int m_plain = 0;
    static void RegisterMetaInfo(CKyrMetaInfo& metaInfo)
    {
        CDbRecord sample;
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<int>", m_int);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<TKyrDbId>", m_id);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<SKyrDateTime>", m_time);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<std::wstring>", m_wide);
        KYR_META_MEMBER(metaInfo, sample, "CKyrVariant<std::string>", m_narrow);
        KYR_META_MEMBER(metaInfo, sample, "int", m_plain);
    }
};

// The index is the position in RegisterMetaInfo: 0 m_int, 1 m_id, 2 m_time, 3 m_wide, 4 m_narrow,
// 5 m_plain. A member inserted before the end shifts the numbers used throughout the tests below.
const CKyrBaseTypeCont& Member(size_t index) { return *CDbRecord::GetStaticMetaInfo().GetMembers()[index]; }

TEST(CKyrVariant, NullKeepsItsValueAndGetSaysSo)
{
    CKyrVariant<int64_t> id;
    EXPECT_TRUE(id.IsNull());
    id = 42;
    EXPECT_FALSE(id.IsNull());
    id.SetNull();
    EXPECT_TRUE(id.IsNull());
    // SetNull only sets the flag, so the old 42 comes back, together with an error line. The
    // single line expected below also shows that IsNull and SetNull log nothing.
    EXPECT_EQ(id.Get(), 42);
    auto lines = KyrTestEnv().Capture().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Attempt to get value of NULL variant, proc: CKyrVariant<__int64>::Get");
    EXPECT_EQ(lines[0].level, KYR_LOG_ERROR);
    const CKyrVariant<std::wstring> text;
    EXPECT_TRUE(text.Get().empty());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("proc: CKyrVariant<std::wstring>::Get"));
}

TEST(TKyrGuid, ValidityAndOrder)
{
    TKyrGuid id;
    EXPECT_FALSE(id.IsValid());
    id.Set(5);
    EXPECT_TRUE(id.IsValid());
    id.ToInt() = 6;
    EXPECT_EQ(id.Get(), 6);
    id.Clear();
    EXPECT_FALSE(id.IsValid());
    // Ids are ordered as signed numbers; an unsigned comparison would put -1 after 1.
    EXPECT_TRUE(TKyrGuid(-1) < TKyrGuid(1));
    EXPECT_FALSE(TKyrGuid(1) < TKyrGuid(-1));
    EXPECT_TRUE(TKyrGuid(3) != TKyrGuid(4));
}

TEST(CKyrTypeCont, NullableMembersAsSqlTextAndParameters)
{
    CKyrSmartPtr<CDbRecord> record(new CDbRecord());
    // Every member NULL: "NULL" and a NULL parameter.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(Member(i).GetMemberName());
        EXPECT_EQ(Member(i).ToString(record), L"NULL");
        CKyrSmartPtr<CKyrOleDbParam> param = Member(i).CreateOleDbParam(record);
        EXPECT_EQ(param->GetDbType(), KYR_DBTYPE_NULL);
        EXPECT_EQ(param->GetBoundPart(), KYR_DBPART_STATUS);
    }
    record->m_int = -12;
    // The cast has to come before the shift, as 1 << 40 does not fit an int. The result needs the
    // 8-byte parameter type.
    record->m_id = int64_t(1) << 40;
    record->m_time = SKyrDateTime{2013, 11, 21, 9, 5, 3, 7};
    record->m_wide = std::wstring(L"O'Brien");
    record->m_narrow = std::string("it's");
    struct SCase
    {
        size_t member;
        const wchar_t* text;
        int dbType;
        int dataSize;
    };
    // Text sizes count the raw characters, not the doubled quotes of the SQL form: O'Brien has 7
    // units, so 2 x 7 + 2 = 16 bytes, and it's has 4, so 10. The narrow string is sent as wide
    // text too.
    const SCase cases[] = {
        {0, L"-12", KYR_DBTYPE_I4, 4},
        {1, L"1099511627776", KYR_DBTYPE_I8, 8},
        {2, L"'2013-11-21 09:05:03.007'", KYR_DBTYPE_DBTIMESTAMP, 16},
        {3, L"'O''Brien'", KYR_DBTYPE_WSTR, 16},
        {4, L"'it''s'", KYR_DBTYPE_WSTR, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Member(c.member).GetMemberName());
        EXPECT_EQ(Member(c.member).ToString(record), c.text);
        CKyrSmartPtr<CKyrOleDbParam> param = Member(c.member).CreateOleDbParam(record);
        EXPECT_EQ(param->GetDbType(), c.dbType);
        EXPECT_EQ(param->GetDataSize(), c.dataSize);
        EXPECT_EQ(param->ToSql(), c.text);
    }
}

TEST(CKyrTypeCont, PlainMembersHaveNoTextOrParameter)
{
    CKyrSmartPtr<CDbRecord> record(new CDbRecord());
    // ToString and CreateOleDbParam each raise this assertion once, which makes the difference of
    // 2 at the end. Both still return: a marker text and an empty, non-null parameter.
    int before = KyrTestEnv().ExpectKyrAssert("false");
    EXPECT_EQ(Member(5).ToString(record), L"{{INVALID_VALUE}}");
    CKyrSmartPtr<CKyrOleDbParam> param = Member(5).CreateOleDbParam(record);
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->GetDbType(), KYR_DBTYPE_EMPTY);
    EXPECT_EQ(param->GetDataSize(), 0);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("false"), before + 2);
}

TEST(CKyrTypeCont, NullableComparisonCopyAndSize)
{
    CKyrSmartPtr<CDbRecord> a(new CDbRecord());
    CKyrSmartPtr<CDbRecord> b(new CDbRecord());
    const CKyrBaseTypeCont& intMember = Member(0);
    // Different values are stored before the flag is set, so equality here shows that two NULLs
    // match whatever lies beneath.
    a->m_int = 1;
    a->m_int.SetNull();
    b->m_int = 2;
    b->m_int.SetNull();
    EXPECT_FALSE(intMember.IsDifferent(a, b)); // both NULL
    b->m_int = 1;
    EXPECT_TRUE(intMember.IsDifferent(a, b)); // one NULL
    a->m_int = 1;
    EXPECT_FALSE(intMember.IsDifferent(a, b));
    a->m_time = SKyrDateTime{2000, 1, 1, 0, 0, 0, 0};
    b->m_time = SKyrDateTime{2000, 1, 1, 0, 0, 0, 1};
    EXPECT_TRUE(Member(2).IsDifferent(a, b));

    // Copy takes the value and the flag, the value also when NULL.
    b->m_wide = std::wstring(L"kept");
    // Leaves "kept" stored under the NULL flag, so the copy can be checked for both parts.
    b->m_wide.SetNull();
    Member(3).Copy(a, b);
    EXPECT_TRUE(a->m_wide.IsNull());
    EXPECT_EQ(a->m_wide.GetStored(), L"kept");

    // A nullable narrow string adds its capacity from 17 characters up.
    a->m_narrow = std::string("12345");
    EXPECT_EQ(Member(4).GetSize(a), 29u);
    std::string twenty;
    // Capacity is what gets counted, so it is fixed at 31 and the string is moved in, since a copy
    // need not keep the spare room. The size is then 28 for the string, 1 for the flag and 31 for
    // the capacity: 60.
    twenty.reserve(31);
    twenty.assign(20, 'x');
    a->m_narrow.GetStored() = std::move(twenty);
    ASSERT_EQ(a->m_narrow.GetStored().capacity(), 31u);
    EXPECT_EQ(Member(4).GetSize(a), 60u);
    // m_wide is NULL at this point and still counts in full, 28 plus 1 for the flag.
    EXPECT_EQ(Member(3).GetSize(a), 29u);
    EXPECT_EQ(Member(2).GetSize(a), 17u);
    // The record's size is the sum over its members in registration order; the final 4 is the
    // plain int, which has no flag byte.
    EXPECT_EQ(a->GetSize(), 5u + 9u + 17u + 29u + 60u + 4u);
}

} // namespace
