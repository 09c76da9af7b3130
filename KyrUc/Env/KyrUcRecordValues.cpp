/*
 * Reads one settings record as text and, for counts, turns it into a range-checked int.
 * KyrUcRecordCount gets the text from KyrUcRecordText, and a value it cannot accept goes through
 * KyrUcRefuseRecord before the default is returned.
 */
#include "KyrUc/Env/KyrUcRecordValues.h"

#include "KyrNetProtocol/KyrNetCfgReaders.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "Platform/KyrLogText.h"
#include "Utils/IKyrLog.h"

namespace {

// The id indexes the name table directly, without a bounds check, so callers must pass an existing
// record id.
const char* Name(int record) { return CKyrUcSettings::GetRecordNames()[record]; }

} // namespace

std::string KyrUcRecordText(CKyrUcEnv* env, int record)
{
    if (env == nullptr || !env->m_settings)
        return std::string();
    return env->m_settings->GetValue(std::string(Name(record)));
}

void KyrUcRefuseRecord(int record, const std::string& value, const std::string& expected, const std::string& used)
{
    KYR_LOG(KYR_LOG_WARNING, "Setting \"%s\" has the value \"%s\", which is not %s; %s is used", Name(record),
            KyrLogText(value, KYR_LOG_ADDRESS_BYTES).c_str(), expected.c_str(), used.c_str());
}

int KyrUcRecordCount(CKyrUcEnv* env, int record, int minimum, int maximum, int defaultValue)
{
    const std::string text = KyrUcRecordText(env, record);
    if (text.empty())
        return defaultValue;
    double value = 0.0;
    // The range is checked on the double, before the cast: with a range of 1 to 10, "5000000000"
    // is refused here and never reaches an int.
    if (KyrParseWholeNumber(text, true, value) && value >= minimum && value <= maximum)
        return static_cast<int>(value);
    KyrUcRefuseRecord(record, text, "a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum),
                      std::to_string(defaultValue));
    return defaultValue;
}
