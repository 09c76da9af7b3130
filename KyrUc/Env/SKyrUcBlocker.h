#pragma once
// SKyrUcBlocker: one program known to disturb the launcher (a security suite, a file-sharing
// client), from the settings section "barriers": each record "<n>" holds the kind, the display
// name and one or more match names (service or process names). The list maps each lower-cased
// match name to its entry; a later record with the same match name replaces the earlier entry.
// Built once by the environment on the GUI thread, read-only afterwards.

#include <map>
#include <string>

struct IKyrSettings;

struct SKyrUcBlocker
{
    int m_kind = 0;         // groups the programs; a search for kind 0 accepts every kind
    int m_recordNumber = -1; // the record's number; -1 in the empty entry
    std::wstring m_name;    // the display name, or the match name when the display name is empty
};

typedef std::map<std::wstring, SKyrUcBlocker> TKyrUcBlockers;

// Fills the list from the settings' section "barriers" (none: the list stays empty). A record with
// fewer than three values adds nothing; a kind that is no number reads 0 (with the conversion's
// log line).
void KyrUcLoadBlockers(IKyrSettings& settings, TKyrUcBlockers& blockers);

// Looks the name up without regard to letter case; when found and out is given, copies the entry.
bool KyrUcLookupBlocker(const TKyrUcBlockers& blockers, const std::wstring& name, SKyrUcBlocker* out);

// Looks for a listed program among the installed services (by name, then caption, then display
// name), then among the running processes (by program name); the first that matches and whose kind
// is the asked one (any kind for 0) wins. None: the empty entry (kind 0, record -1, no name).
// Enumerates every service and process: it may take a while.
SKyrUcBlocker KyrUcFindRunningBlocker(const TKyrUcBlockers& blockers, int kind);
