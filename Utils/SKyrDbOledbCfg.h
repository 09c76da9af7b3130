#pragma once
// SKyrDbOledbCfg: the configuration of one database connection, and its reader from the settings
// records "<name> OLEDB data source" ... "<name> OLEDB log db calls" and "<name> OLEDB provider" (the
// driver and its options; empty for the default, FreeTDS). Plain data; any thread.

#include <string>

#include "Utils/IKyrSettings.h"

struct SKyrDbOledbCfg
{
    std::string m_dataSource;
    std::string m_initCatalog;
    bool m_useWinAuth = false;
    std::string m_userId;
    std::string m_password;
    int m_connectionAttempts = 0;
    float m_connectionPause = 0.0f; // seconds
    int m_queryAttempts = 0;
    float m_queryTimeout = 0.0f; // seconds
    bool m_logDbCalls = false;
    // Filled by no settings record and read by nothing here.
    bool m_reserved0 = false;
    int m_reserved1 = 0;
    bool m_reserved2 = false;
    // "Driver={...};options" for the provider; empty: KYR_ODBC_DEFAULT_PROVIDER.
    std::string m_provider;
};

// Settings keys: indices 0 .. 9 in the order of the members above, 10 the provider.
constexpr int KYR_DB_OLEDB_CFG_KEYS = 11;
std::string KyrGetDbOledbCfgKeyName(const char* cfgName, int index);
// Reads every key into its member; a missing or malformed record leaves what the converter gives,
// except for the two time settings, which go through KyrDbCheckSeconds. Always true.
bool KyrReadDbOledbCfg(IKyrSettings* settings, const char* cfgName, SKyrDbOledbCfg& cfg);

// The two time settings of a connection, in seconds. The pause after a failed connection attempt may
// be 0 (none); a statement time-out of 0 would mean none at all, so it takes the default instead.
// Any value that is no number, not finite, negative or above the maximum takes the default too,
// so that no setting makes a connection wait without end or sleep for weeks.
enum EKyrDbSeconds
{
    KYR_DB_CONNECTION_PAUSE,
    KYR_DB_QUERY_TIMEOUT,
};
constexpr float KYR_DB_DEFAULT_CONNECTION_PAUSE = 1.0f;
constexpr float KYR_DB_MAX_CONNECTION_PAUSE = 60.0f;
constexpr float KYR_DB_DEFAULT_QUERY_TIMEOUT = 15.0f; // the login's time-out when none is set
constexpr float KYR_DB_MAX_QUERY_TIMEOUT = 300.0f;
// value as the setting may have it, or the setting's default with a warning (event source OLEDB)
// that names the setting and the value as given (given: the text it came from).
float KyrDbCheckSeconds(EKyrDbSeconds setting, const std::string& name, double value, const std::string& given);
// The whole text (blanks around it allowed) as a number, "inf" and "nan" included; NaN for anything
// else, the empty text too.
double KyrParseSeconds(const std::string& text);

void KyrReadSettingString(IKyrSettings* settings, const std::string& key, std::string* value);
void KyrReadSettingBool(IKyrSettings* settings, const std::string& key, bool* value);
void KyrReadSettingInt(IKyrSettings* settings, const std::string& key, int* value);
void KyrReadSettingFloat(IKyrSettings* settings, const std::string& key, float* value);
// The record's seconds through KyrDbCheckSeconds, the warning naming the record.
void KyrReadSettingSeconds(IKyrSettings* settings, const std::string& key, EKyrDbSeconds setting, float* value);
