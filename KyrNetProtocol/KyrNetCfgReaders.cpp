/*
 * Builds the names of network settings and copies their values into a container configuration. A
 * key name comes from one of four string tables, picked by index and joined to a node-type name.
 * The private readers look the key up, parse its text with KyrParseWholeNumber and write the field
 * only when the parse succeeds, so the configuration should hold its defaults before these
 * functions run. The table positions and the index numbers in the reading functions form one
 * contract and have to change together.
 */
#include "KyrNetProtocol/KyrNetCfgReaders.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

namespace {

const char* const kNetGlobalKeys[] = {
    "Net receive buffer size",           "Net packet max size",       "Net packet max size with node",
    "Net worker processing timeout (s)", "Net sock timeout send (s)", "Net sock timeout recv (s)",
    "Net sock timeout recv with node (s)",
};
const char* const kNetTypeSuffixes[] = {
    " net receive buffer size",           " net packet max size",       " net packet max size with node",
    " net worker processing timeout (s)", " net sock timeout send (s)", " net sock timeout recv (s)",
    " net sock timeout recv with node (s)",
};
const char* const kNodeSuffixes[] = {" address", " port", " connection pause (s)", " keep alive pause (s)"};
const char* const kRestoreSuffixes[] = {
    " restore ssn",
    " restore ssn conn attempts",
    " restore ssn timeout (s)",
    " restore ssn history max size",
    " restore ssn history timeout (s)",
    " restore ssn debug disconnection",
    " accept restore ssn",
    " accept restore ssn timeout (s)",
    " accept restore ssn history max size",
    " accept restore ssn history timeout (s)",
    " accept restore ssn debug disconnection",
    " accept restore ssn debug disconnection timeout (s)",
};

// N is deduced from the table passed in, so the bounds follow a table that grows or shrinks. A bad
// index asserts and gives an empty string.
template <size_t N> std::string Suffixed(const char* const (&table)[N], int index, const std::string& name)
{
    if (index < 0 || index >= static_cast<int>(N)) {
        KyrAssert(index >= 0 && index < static_cast<int>(N));
        return std::string();
    }
    return name + table[index];
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// Use value only after a true result: "12x" stores 12 and then returns false because of the
// trailing letter. Blanks are cut from both ends first, so " 12 " parses, while "1 2" stops at the
// inner blank and fails.
bool KyrParseWholeNumber(const std::string& text, bool integer, double& value)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    if (begin == end)
        return false;
    const std::string trimmed = text.substr(begin, end - begin);
    char* stop = nullptr;
    // The conversion functions set errno on a range error but do not clear it on success, so an
    // older error would otherwise reject a good number.
    errno = 0;
    if (integer) {
        long long parsed = strtoll(trimmed.c_str(), &stop, 10);
        // Parsing in the wider type lets values just outside int be seen and refused: 2147483647
        // passes and 2147483648 does not. A double holds every 32-bit int exactly, so nothing is
        // lost on the way out.
        if (errno != 0 || parsed < INT_MIN || parsed > INT_MAX)
            return false;
        value = static_cast<double>(parsed);
    } else {
        value = strtod(trimmed.c_str(), &stop);
        // strtod accepts words such as "inf" and "nan" without an error, so they have to be
        // refused here.
        if (errno != 0 || !std::isfinite(value))
            return false;
    }
    // The parse must have used the whole text. With no digits at all, stop stays at the first
    // character, which is not the terminator, so "abc" fails here too.
    return stop != nullptr && *stop == '\0';
}

namespace {

bool HasKey(IKyrSettings& settings, const std::string& key) { return settings.GetValuesCount(key) > 0; }

// Keeps the field when the key is missing or not a number (logged).
void ReadInt(IKyrSettings& settings, const std::string& key, int& field)
{
    if (!HasKey(settings, key))
        return;
    const std::string text = settings.GetValue(key);
    double value = 0.0;
    if (!KyrParseWholeNumber(text, true, value)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_NET_CONTAINER, "Setting is not a number and is ignored, key: %s, value: %s",
                    key.c_str(), KyrLogText(text, KYR_LOG_NAME_BYTES).c_str());
        return;
    }
    field = static_cast<int>(value);
}

void ReadFloat(IKyrSettings& settings, const std::string& key, float& field)
{
    if (!HasKey(settings, key))
        return;
    const std::string text = settings.GetValue(key);
    double value = 0.0;
    if (!KyrParseWholeNumber(text, false, value)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_NET_CONTAINER, "Setting is not a number and is ignored, key: %s, value: %s",
                    key.c_str(), KyrLogText(text, KYR_LOG_NAME_BYTES).c_str());
        return;
    }
    field = static_cast<float>(value);
}

// A switch key is on when present and not 0.
bool ReadSwitch(IKyrSettings& settings, const std::string& key)
{
    if (!HasKey(settings, key))
        return false;
    double value = 0.0;
    // Text that is not a number counts as off, without a log line. The value is read as a double,
    // so "0.5" is on.
    return KyrParseWholeNumber(settings.GetValue(key), false, value) && value != 0.0;
}

} // namespace

// Index 1 gives "Net packet max size" for an empty type name and "Us net packet max size" for
// "Us". The per-type suffixes carry the leading blank that separates the two parts.
std::string KyrGetNetCfgKeyName(int index, const std::string& nodeTypeName)
{
    if (nodeTypeName.empty())
        return Suffixed(kNetGlobalKeys, index, std::string());
    return Suffixed(kNetTypeSuffixes, index, nodeTypeName);
}

std::string KyrGetNodeCfgKeyName(int index, const std::string& nodeTypeName)
{
    return Suffixed(kNodeSuffixes, index, nodeTypeName);
}

std::string KyrGetRestoreSsnCfgKeyName(int index, const std::string& nodeTypeName)
{
    return Suffixed(kRestoreSuffixes, index, nodeTypeName);
}

void KyrReadNetCfgLimits(SKyrNetContainerCfg& cfg, IKyrSettings& settings, const std::string& nodeTypeName)
{
    // The numbers are positions in both net key tables, which must therefore keep the same order;
    // swapping two entries in one of them would load a limit into the wrong field.
    ReadInt(settings, KyrGetNetCfgKeyName(0, nodeTypeName), cfg.m_iNetReceiveBufferSize);
    ReadInt(settings, KyrGetNetCfgKeyName(1, nodeTypeName), cfg.m_iNetPacketMaxSize);
    ReadInt(settings, KyrGetNetCfgKeyName(2, nodeTypeName), cfg.m_iNetPacketMaxSizeWithNode);
    ReadFloat(settings, KyrGetNetCfgKeyName(3, nodeTypeName), cfg.m_fNetWorkerProcessingTimeout);
    ReadFloat(settings, KyrGetNetCfgKeyName(4, nodeTypeName), cfg.m_fNetSockTimeoutSend);
    ReadFloat(settings, KyrGetNetCfgKeyName(5, nodeTypeName), cfg.m_fNetSockTimeoutRecv);
    ReadFloat(settings, KyrGetNetCfgKeyName(6, nodeTypeName), cfg.m_fNetSockTimeoutRecvWithNode);
}

void KyrReadNetCfgPauses(SKyrNetContainerCfg& cfg, IKyrSettings& settings, const std::string& nodeTypeName)
{
    ReadFloat(settings, KyrGetNodeCfgKeyName(3, nodeTypeName), cfg.m_fKeepAlivePause);
    ReadFloat(settings, KyrGetNodeCfgKeyName(2, nodeTypeName), cfg.m_fConnectionPause);
}

void KyrReadNetCfgRestoreSsn(IKyrSettings& settings, SKyrNetContainerCfg& cfg)
{
    const std::string us = "Us";
    if (!ReadSwitch(settings, KyrGetRestoreSsnCfgKeyName(0, us))) {
        // Cleared explicitly, so a configuration that had restore on is switched off when the key
        // is absent. The limits keep their values.
        cfg.m_bRestoreSsn = false;
        return;
    }
    cfg.m_bRestoreSsn = true;
    ReadInt(settings, KyrGetRestoreSsnCfgKeyName(1, us), cfg.m_iRestoreSsnConnAttempts);
    ReadFloat(settings, KyrGetRestoreSsnCfgKeyName(2, us), cfg.m_fRestoreSsnTimeout);
    ReadInt(settings, KyrGetRestoreSsnCfgKeyName(3, us), cfg.m_iMaxSizeKeepSentPackets);
    ReadFloat(settings, KyrGetRestoreSsnCfgKeyName(4, us), cfg.m_fTimeoutKeepSentPackets);
    // Unlike the numeric fields above, this one is always assigned here: a missing key sets it to
    // false instead of keeping its earlier value.
    cfg.m_bRestoreSsnDebugDisconnection = ReadSwitch(settings, KyrGetRestoreSsnCfgKeyName(5, us));
}
