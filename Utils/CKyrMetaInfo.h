#pragma once
// CKyrMetaInfo: the one descriptor of a reflected class: its class name, its class id (the CRC-32 of
// the name), its member containers in registration order (owned here) and its creation function.
// Building a descriptor runs the class's member registration and enters the descriptor into the
// process-wide registry (class id -> descriptor). A descriptor is built on the first call of its
// class's GetStaticMetaInfo, so the start-up code decides the order by calling them from one list;
// nothing depends on the order of static initialisation.
//
// Threads: descriptors are built and registered at start-up, before other threads run; afterwards they
// and the registry are only read. The registry has no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKyrBaseTypeCont;
class CKyrMetaInfoBaseClass;

class CKyrMetaInfo
{
public:
    typedef void (*TRegisterMembers)(CKyrMetaInfo& metaInfo);
    typedef CKyrMetaInfoBaseClass* (*TCreateFunction)();

    // Stores the name and its class id, runs registerMembers (which adds the member containers), keeps
    // the creation function and registers the descriptor.
    CKyrMetaInfo(const char* className, TRegisterMembers registerMembers, TCreateFunction create);
    // Leaves the registry if it is still registered there.
    ~CKyrMetaInfo();
    CKyrMetaInfo(const CKyrMetaInfo&) = delete;
    CKyrMetaInfo& operator=(const CKyrMetaInfo&) = delete;

    const std::string& GetClassName() const { return m_className; }
    uint32_t GetClassId() const { return m_classId; }
    const std::vector<std::unique_ptr<CKyrBaseTypeCont>>& GetMembers() const { return m_members; }
    // A new default-constructed record with no reference taken (the caller takes the first), or null.
    CKyrMetaInfoBaseClass* CreateInstance() const { return m_create != nullptr ? m_create() : nullptr; }

    // Takes ownership of a member container (called by the CKyrBaseTypeCont constructor).
    void AddMember(CKyrBaseTypeCont* member);

    // Enters a descriptor under its class id, creating the registry on first use. An id that is
    // already taken is a programming error: it is logged and the new descriptor replaces the old.
    static void Register(CKyrMetaInfo* metaInfo);
    // The descriptor registered under an id or a class name, or null.
    static CKyrMetaInfo* Find(uint32_t classId);
    static CKyrMetaInfo* FindByName(const char* className);
    static size_t GetRegisteredCount();
    // Frees the registry at application shutdown; the descriptors themselves stay.
    static void DestroyRegistry();

private:
    std::string m_className;
    uint32_t m_classId;
    std::vector<std::unique_ptr<CKyrBaseTypeCont>> m_members;
    TCreateFunction m_create = nullptr;
};
