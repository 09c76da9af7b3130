/*
 * Gathers facts about the last game session and the machine into the fields of an update-protocol
 * record. Collect drives it: it reads the stored game history first, then runs the operating
 * system, processor, video and memory steps, and lastly resets the stored problem type. The steps
 * do not depend on each other; each fills its own fields. The helpers turn missing or unusable
 * values into fallbacks, so no step reports failure to Collect.
 */
#include "KyrUc/Env/CKyrUcSysInfo.h"

#include "KyrUc/Env/KyrUcGameHistory.h"
#include "Platform/KyrSystemInfo.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWmiQuery.h"

namespace {

// The stored value when it lies within [low, high], else the fallback (also for a missing value).
int64_t HistoryInRange(const char* name, int low, int high, int fallback)
{
    CKyrVariant<int> value = KyrReadGameHistoryValue(name);
    if (value.IsNull() || value.Get() < low || value.Get() > high)
        return fallback;
    return value.Get();
}

int64_t HistoryOrZero(const char* name)
{
    CKyrVariant<int> value = KyrReadGameHistoryValue(name);
    return value.IsNull() ? 0 : value.Get();
}

std::wstring Trimmed(const std::string& text)
{
    // Strips spaces and tabs only. For "  ab " start is 2 and the last kept index is 3, so 3 - 2 +
    // 1 = 2 bytes are taken.
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::wstring();
    return CKyrStrConversion::Utf8ToWide(text.substr(start, text.find_last_not_of(" \t") - start + 1));
}

// The number of the first object's property, or 0 when it is missing or no number.
int64_t NumberOf(CKyrWmiQuery& query, const wchar_t* property)
{
    if (!query.GetProperty(property))
        return 0;
    const CKyrWmiQuery::SVariant value = query.GetValue();
    // Only a 32-bit integer variant counts; a number delivered as text gives 0.
    return value.vt == CKyrWmiQuery::KYR_VT_I4 ? value.lVal : 0;
}

} // namespace

void CKyrUcSysInfo::Collect()
{
    if (m_collected)
        return;
    // Set before the work, so a source that fails is not tried again by a later call.
    m_collected = true;
    // Must be read before the write at the end of Collect replaces it with 1. A stored 2 is kept;
    // a 4 or a missing value gives 1.
    m_ProblemType = HistoryInRange("ProblemType", 1, 3, 1);
    m_transportDisconnectId = HistoryInRange("TransportDisconnectId", 1, 16, -1);
    m_logicDisconnectId = HistoryInRange("LogicDisconnectId", 1, 12, -1);
    m_disconnectReason = KyrReadDisconnectReason();
    m_ghGameId = HistoryOrZero("GhGameId");
    m_objectGUID = static_cast<int>(HistoryOrZero("ObjectGUID"));
    CollectOs();
    CollectProcessor();
    CollectVideo();
    CollectMemory();
    // The history has been reported now.
    KyrWriteProblemType(1);
}

void CKyrUcSysInfo::CollectOs()
{
    // The distribution's name stands for the product, the kernel's release for its version.
    const std::wstring product = Trimmed(KyrOsReleaseValue("PRETTY_NAME"));
    // Without a product name m_os stays untouched, and the kernel's release is not read.
    if (product.empty())
        return;
    m_os = product + L" ver. ";
    std::string release;
    if (KyrReadSystemFile("/proc/sys/kernel/osrelease", release, 256))
        m_os += Trimmed(release);
}

void CKyrUcSysInfo::CollectProcessor()
{
    m_processorCores = 0;
    m_processorLogicalProcs = 0;
    m_processorClockSpeed = 0;
    CKyrWmiQuery query;
    if (query.Open("select * from Win32_ComputerSystem") && query.Next()) {
        m_processorCores = NumberOf(query, L"NumberOfProcessors");
        m_processorLogicalProcs = NumberOf(query, L"NumberOfLogicalProcessors");
    }
    if (query.Open("select * from Win32_Processor") && query.Next())
        m_processorClockSpeed = NumberOf(query, L"MaxClockSpeed");

    // One entry per logical processor, counted up to the first without a name.
    int count = 0;
    // Ends up as the last name counted: eight entries of one model give "8 " and that name, no
    // entries give "0 ".
    std::wstring name;
    for (const std::string& model : KyrLogicalProcessorNames()) {
        const std::wstring trimmed = Trimmed(model);
        if (trimmed.empty())
            break;
        name = trimmed;
        ++count;
    }
    m_processor = std::to_wstring(count) + L" " + name;
}

void CKyrUcSysInfo::CollectVideo()
{
    m_video.clear();
    m_videoChipset.clear();
    m_videoMemory = 0;
    CKyrWmiQuery query;
    if (query.Open("select * from Win32_VideoController") && query.Next()) {
        m_video = query.GetString(L"Name", L"");
        m_videoChipset = query.GetString(L"VideoProcessor", L"");
    }
    uint64_t bytes = 0;
    // Shifting by 20 turns bytes into MiB: 8589934592 becomes 8192.
    if (KyrVideoMemoryBytes(bytes))
        m_videoMemory = static_cast<int64_t>(bytes >> 20);
}

void CKyrUcSysInfo::CollectMemory()
{
    uint64_t total = 0;
    uint64_t available = 0;
    // On failure both fields keep their earlier values.
    if (!KyrMemoryStatus(total, available))
        return;
    m_freeMemory = static_cast<int64_t>(available >> 20);
    m_totalMemory = static_cast<int64_t>(total >> 20);
}
