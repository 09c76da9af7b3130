#pragma once
// CKyrBaseTypeCont: the container of one registered member of a reflected class: its type name, its
// member name (and the short name without "m_"), and its offset from the record's
// CKyrMetaInfoBaseClass part, through which it prints, binds, compares, serializes, copies and
// measures that member in any record of the class. Its constructor hands it to the owning
// CKyrMetaInfo, which keeps it for the process's lifetime. Read-only after start-up; any thread.

#include <string>

#include "Utils/CKyrMetaInfoBaseClass.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrMetaInfo;
class CKyrOleDbParam;
class CKyrSerializer;

class CKyrBaseTypeCont
{
public:
    // Appends itself to owner's member list (owner takes ownership).
    CKyrBaseTypeCont(const char* typeName, const char* memberName, int memberOffset, CKyrMetaInfo* owner);
    virtual ~CKyrBaseTypeCont() = default;
    CKyrBaseTypeCont(const CKyrBaseTypeCont&) = delete;
    CKyrBaseTypeCont& operator=(const CKyrBaseTypeCont&) = delete;

    // The member as SQL literal text; only nullable members have one, others assert and give
    // "{{INVALID_VALUE}}".
    virtual std::wstring ToString(const CKyrMetaInfoBaseClass* object) const;
    // A new database parameter holding the member; only nullable members have one, others assert
    // and give an empty parameter.
    virtual CKyrSmartPtr<CKyrOleDbParam> CreateOleDbParam(const CKyrMetaInfoBaseClass* object) const;
    virtual bool IsDifferent(const CKyrMetaInfoBaseClass* a, const CKyrMetaInfoBaseClass* b) const = 0;
    virtual bool Serialize(CKyrMetaInfoBaseClass* object, CKyrSerializer& serializer) const = 0;
    virtual void Copy(CKyrMetaInfoBaseClass* destination, const CKyrMetaInfoBaseClass* source) const = 0;
    // The member's in-memory size.
    virtual unsigned GetSize(const CKyrMetaInfoBaseClass* object) const = 0;

    const std::string& GetTypeName() const { return m_strTypeName; }
    const std::string& GetMemberName() const { return m_strMemberName; }
    const std::string& GetShortName() const { return m_strShortName; }
    int GetMemberOffset() const { return m_memberOffset; }

protected:
    template <class T> T& MemberOf(CKyrMetaInfoBaseClass* object) const
    {
        return *reinterpret_cast<T*>(reinterpret_cast<char*>(object) + m_memberOffset);
    }
    template <class T> const T& MemberOf(const CKyrMetaInfoBaseClass* object) const
    {
        return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(object) + m_memberOffset);
    }

private:
    std::string m_strTypeName;
    std::string m_strMemberName;
    std::string m_strShortName;
    int m_memberOffset;
};
