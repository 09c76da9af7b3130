/*
 * Builds a map of listed programs from the settings and searches the machine's services and
 * processes for one of them through WMI. Keys are lower-cased with the same conversion when they
 * are stored and when they are looked up, which is what makes the match ignore case. The map must
 * be filled before a search, since an empty one matches nothing.
 */
#include "KyrUc/Env/SKyrUcBlocker.h"

#include "KyrUc/Env/KyrUcIndexedRecords.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWmiQuery.h"
#include "Utils/IKyrSettings.h"

void KyrUcLoadBlockers(IKyrSettings& settings, TKyrUcBlockers& blockers)
{
    CKyrSmartPtr<IKyrSettingsSection> section = settings.GetSection("barriers");
    if (section == nullptr)
        return;
    // The indices come in increasing order, so for a match name listed twice the record with the
    // higher number wins.
    for (int index : KyrUcIndexedRecords(*section)) {
        std::string name = CKyrStrConversion::Itoa(index);
        int count = section->GetValuesCount(name);
        if (count < 3)
            continue;
        int kind = CKyrStrConversion::Atoi(section->GetValueAt(name, 0));
        std::wstring display = section->GetValueWAt(name, 1);
        for (int j = 2; j < count; ++j) {
            std::wstring match = section->GetValueWAt(name, j);
            // Record 3 with the values "2", "", "Foo.exe", "Bar.exe" adds "foo.exe" and "bar.exe",
            // both with kind 2 and number 3, each displayed under its own match name as written.
            blockers[CKyrStrConversion::ToLower(match)] = SKyrUcBlocker{kind, index, display.empty() ? match : display};
        }
    }
}

bool KyrUcLookupBlocker(const TKyrUcBlockers& blockers, const std::wstring& name, SKyrUcBlocker* out)
{
    auto it = blockers.find(CKyrStrConversion::ToLower(name));
    if (it == blockers.end())
        return false;
    if (out != nullptr)
        *out = it->second;
    return true;
}

namespace {

// The first row of the query whose properties, tried in order, name a listed program of the kind.
bool FindInQuery(const TKyrUcBlockers& blockers, int kind, const char* wql,
                 std::initializer_list<const wchar_t*> properties, SKyrUcBlocker& found)
{
    CKyrWmiQuery query;
    if (!query.Open(wql))
        return false;
    while (query.Next()) {
        for (const wchar_t* property : properties) {
            const std::wstring name = query.GetString(property, L"");
            // The lookup fills found before the kind is compared, so found can hold an entry of
            // the wrong kind when this function returns false.
            if (name.empty() || !KyrUcLookupBlocker(blockers, name, &found))
                continue;
            if (kind == 0 || found.m_kind == kind)
                return true;
            break; // the row names a program of another kind
        }
    }
    return false;
}

} // namespace

SKyrUcBlocker KyrUcFindRunningBlocker(const TKyrUcBlockers& blockers, int kind)
{
    SKyrUcBlocker found;
    if (FindInQuery(blockers, kind, "select * from Win32_Service", {L"Name", L"Caption", L"DisplayName"}, found) ||
        FindInQuery(blockers, kind, "select * from Win32_Process", {L"Name"}, found))
        return found;
    // A fresh empty entry is returned because found may still hold a rejected program.
    return SKyrUcBlocker{0, -1, std::wstring()};
}
