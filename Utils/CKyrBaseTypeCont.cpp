/*
 * Sets up the names and offset of a registered member, attaches it to its meta-info, and supplies
 * the fallback text and database parameter for member types that do not override them.
 */
#include "Utils/CKyrBaseTypeCont.h"

#include "Utils/CKyrMetaInfo.h"
#include "Utils/CKyrOleDbParam.h"
#include "Utils/IKyrLog.h"

// Null names become empty strings, because building a std::string from a null pointer is
// undefined.
CKyrBaseTypeCont::CKyrBaseTypeCont(const char* typeName, const char* memberName, int memberOffset, CKyrMetaInfo* owner)
    : m_strTypeName(typeName != nullptr ? typeName : ""), m_strMemberName(memberName != nullptr ? memberName : ""),
      m_memberOffset(memberOffset)
{
    KyrAssert(m_strMemberName.size() > 0);
    // Requiring more than two characters keeps the short name from becoming empty: "m_teamId"
    // gives "teamId", but a bare "m_" stays "m_".
    bool prefixed = m_strMemberName.size() > 2 && m_strMemberName.compare(0, 2, "m_") == 0;
    m_strShortName = prefixed ? m_strMemberName.substr(2) : m_strMemberName;
    // Comes last, so the names are complete when the owner receives the pointer. The derived
    // container is not built yet, so a virtual call made from AddMember would not reach its
    // overrides. With a null owner the container stays unattached.
    if (owner != nullptr)
        owner->AddMember(this);
}

std::wstring CKyrBaseTypeCont::ToString(const CKyrMetaInfoBaseClass* object) const
{
    // Reached when a member type has no override; the object is not read, and the marker text
    // stands in for a value.
    KyrAssert(false);
    return L"{{INVALID_VALUE}}";
}

CKyrSmartPtr<CKyrOleDbParam> CKyrBaseTypeCont::CreateOleDbParam(const CKyrMetaInfoBaseClass* object) const
{
    // The parameter returned here is freshly made and carries nothing from the object.
    KyrAssert(false);
    return CKyrSmartPtr<CKyrOleDbParam>(new CKyrOleDbParam());
}
