#pragma once
// CKyrTestMember: another local user in group "users" (the group the folder grant opens the install
// folder to), without an account: a forked child of the test that takes an unused uid and gid with
// "users" as its supplementary group, runs a body there and, when asked to, stays alive afterwards
// holding whatever the body opened (a writable descriptor on a program, say) until Release. It needs
// root and the group; Possible says why not, for the test's skip. Files the member acts on must be
// reachable by it (folders searchable by others, the install folder granted).
// The test's thread only; every child is ended by its id (Release, or the destructor).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class CKyrTestMember
{
public:
    CKyrTestMember();
    ~CKyrTestMember() { Release(); }
    CKyrTestMember(const CKyrTestMember&) = delete;
    CKyrTestMember& operator=(const CKyrTestMember&) = delete;

    // Empty when a member can be made here, else why not.
    static std::string WhyImpossible();
    uid_t Uid() const { return m_uid; }

    // Runs body as the member in a child; out gets what it returned. With stay the child lives on
    // after the body (its descriptors open) until Release. False when the child could not become the
    // member or died.
    bool Run(const std::function<std::string()>& body, std::string& out, bool stay = false);
    // Ends the children that stayed, each by its id, and waits for them.
    void Release();

private:
    uid_t m_uid;
    struct SStaying
    {
        pid_t m_pid;
        int m_hold; // closing it lets the child end
    };
    std::vector<SStaying> m_staying;
};
