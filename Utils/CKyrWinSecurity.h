#pragma once
// CKyrWinSecurity: the user-rights helpers of the system over the POSIX stand-ins of
// Platform/KyrSecurity.h. Three describe the machine for the log's start banner (is User Account
// Control on, what token the program runs with, who owns a file and its folders and with which
// mode); two change things when a game file cannot be replaced because of its rights (take
// ownership, give the current user full access). Stateless; any thread may call these.

#include <string>
#include <vector>

#include "Platform/KyrSecurity.h"

class CKyrWinSecurity
{
public:
    // false when the state cannot be read (enabled untouched). Linux has no UAC: with no policy
    // stored in the registry store the answer is the default of the system, enabled; a stored
    // "EnableLUA" of 0 under HKEY_LOCAL_MACHINE's policy key turns it off.
    static bool IsUacEnabled(bool& enabled);

    // "token: [restricted: no,no, elevated: no, elevType: default]".
    static std::wstring GetTokenInfo();
    static void LogTokenInfo();

    // The multi-line description of the path and of each folder above it, as LogFileSecurity
    // writes it.
    static std::wstring DescribeFileSecurity(const std::wstring& path);
    static void LogFileSecurity(const std::wstring& path);
    static std::wstring DescribeDacl(const std::wstring& path, const SKyrFileSecurity& acl, bool isParent);

    // Succeeds for a privilege the system knows, whether or not the user holds it.
    static bool EnablePrivilege(const char* name);
    // Fills buffer with the current user's record and points at it; null on failure.
    static const SKyrTokenUser* GetCurrentUserSid(std::vector<char>& buffer);

    static bool TakeOwnership(const std::wstring& path);
    static bool GrantFullAccess(const std::wstring& path);
};
