/*
 * Turns the settings records of one named connection into an SKyrDbOledbCfg. KyrReadDbOledbCfg
 * builds each key from the connection name and a suffix, and passes it to the reader for the
 * member's type. The two durations take a stricter path: KyrParseSeconds marks unusable text as
 * NaN, and KyrDbCheckSeconds replaces a value outside its rule with the default and logs a
 * warning.
 */
#include "Utils/SKyrDbOledbCfg.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/KyrLogText.h"
#include "Platform/KyrOleDbOdbc.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

namespace {

// The position is the key index that KyrReadDbOledbCfg passes, so a suffix moved here without its
// reader fills the wrong member. Each begins with a space because the connection name is put
// directly in front.
const char* const g_keySuffixes[KYR_DB_OLEDB_CFG_KEYS] = {
    " OLEDB data source",        " OLEDB init catalog",  " OLEDB win auth",
    " OLEDB user id",            " OLEDB password",      " OLEDB connection attempts",
    " OLEDB connection pause (s)", " OLEDB query attempts", " OLEDB query timeout (s)",
    " OLEDB log db calls",       " OLEDB provider",
};

struct SSecondsRule
{
    float m_default;
    float m_maximum;
    bool m_zeroAllowed;
    const char* m_range; // for the warning
};

// Indexed by EKyrDbSeconds, so the rows must keep the enum's order. The range texts repeat the
// limits by hand and have to change with them.
const SSecondsRule g_secondsRules[] = {
    {KYR_DB_DEFAULT_CONNECTION_PAUSE, KYR_DB_MAX_CONNECTION_PAUSE, true, "from 0 to 60"},
    {KYR_DB_DEFAULT_QUERY_TIMEOUT, KYR_DB_MAX_QUERY_TIMEOUT, false, "above 0 up to 300"},
};
static_assert(KYR_DB_DEFAULT_QUERY_TIMEOUT == KYR_ODBC_DEFAULT_TIMEOUT_SECONDS, "one default time-out");

} // namespace

// Trims blanks, takes the sign off by hand because from_chars refuses a leading '+', and demands
// that the number reach the end of the text: " +1.5 " gives 1.5, but "1.5s" gives NaN.
double KyrParseSeconds(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    if (first == std::string::npos)
        return std::numeric_limits<double>::quiet_NaN();
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const bool negative = *begin == '-';
    if (*begin == '-' || *begin == '+')
        ++begin;
    double value = 0.0;
    // from_chars: no locale (the launcher runs in the user's), and "inf" and "nan" are numbers.
    auto [stop, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    // A second sign is refused here, since from_chars would accept the minus in "+-5". The begin
    // == end test catches a sign with nothing after it.
    if (begin == end || *begin == '-' || *begin == '+' || ec == std::errc::invalid_argument || stop != end)
        return std::numeric_limits<double>::quiet_NaN();
    // from_chars leaves value unchanged in this case, so without this line "1e999" would come out
    // as 0, a pause that KyrDbCheckSeconds accepts, instead of being rejected as infinite.
    if (ec == std::errc::result_out_of_range)
        value = std::numeric_limits<double>::infinity();
    return negative ? -value : value;
}

float KyrDbCheckSeconds(EKyrDbSeconds setting, const std::string& name, double value, const std::string& given)
{
    const SSecondsRule& rule = g_secondsRules[setting];
    // Zero is where the two settings part: a pause of 0 is kept, while a time-out of 0 becomes 15.
    // A pause of 61 exceeds its maximum and becomes 1.
    if (std::isfinite(value) && value <= rule.m_maximum && (value > 0.0 || (value == 0.0 && rule.m_zeroAllowed)))
        return static_cast<float>(value);
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "%s is '%s', not a number of seconds %s: %g s is used",
                name.c_str(), KyrLogText(given, KYR_LOG_NAME_BYTES).c_str(), rule.m_range, static_cast<double>(rule.m_default));
    return rule.m_default;
}

std::string KyrGetDbOledbCfgKeyName(const char* cfgName, int index)
{
    // An index outside the table gives an empty key; a null connection name gives the bare suffix.
    if (index < 0 || index >= KYR_DB_OLEDB_CFG_KEYS)
        return std::string();
    return std::string(cfgName != nullptr ? cfgName : "") + g_keySuffixes[index];
}

void KyrReadSettingString(IKyrSettings* settings, const std::string& key, std::string* value)
{
    *value = settings->GetValue(key);
}

void KyrReadSettingBool(IKyrSettings* settings, const std::string& key, bool* value)
{
    *value = CKyrStrConversion::Atob(settings->GetValue(key));
}

void KyrReadSettingInt(IKyrSettings* settings, const std::string& key, int* value)
{
    *value = CKyrStrConversion::Atoi(settings->GetValue(key));
}

void KyrReadSettingFloat(IKyrSettings* settings, const std::string& key, float* value)
{
    *value = static_cast<float>(CKyrStrConversion::Atof(settings->GetValue(key)));
}

void KyrReadSettingSeconds(IKyrSettings* settings, const std::string& key, EKyrDbSeconds setting, float* value)
{
    // The text is kept beside its parsed value so that the warning can quote what was written,
    // which NaN no longer shows. An empty text also parses to NaN and ends as the default with a
    // warning.
    const std::string text = settings->GetValue(key);
    *value = KyrDbCheckSeconds(setting, "'" + key + "'", KyrParseSeconds(text), text);
}

bool KyrReadDbOledbCfg(IKyrSettings* settings, const char* cfgName, SKyrDbOledbCfg& cfg)
{
    // Indices 0 to 10 below must match the suffix table. The settings pointer is used unchecked by
    // each reader, so it must not be null.
    auto key = [cfgName](int index) { return KyrGetDbOledbCfgKeyName(cfgName, index); };
    KyrReadSettingString(settings, key(0), &cfg.m_dataSource);
    KyrReadSettingString(settings, key(1), &cfg.m_initCatalog);
    KyrReadSettingBool(settings, key(2), &cfg.m_useWinAuth);
    KyrReadSettingString(settings, key(3), &cfg.m_userId);
    KyrReadSettingString(settings, key(4), &cfg.m_password);
    KyrReadSettingInt(settings, key(5), &cfg.m_connectionAttempts);
    KyrReadSettingSeconds(settings, key(6), KYR_DB_CONNECTION_PAUSE, &cfg.m_connectionPause);
    KyrReadSettingInt(settings, key(7), &cfg.m_queryAttempts);
    KyrReadSettingSeconds(settings, key(8), KYR_DB_QUERY_TIMEOUT, &cfg.m_queryTimeout);
    KyrReadSettingBool(settings, key(9), &cfg.m_logDbCalls);
    KyrReadSettingString(settings, key(10), &cfg.m_provider);
    return true;
}
