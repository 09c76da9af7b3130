/*
 * Stores how the last game session ended as separate registry values: numbers through
 * KyrWriteGameHistoryValue, the disconnect reason as UTF-8 text. The writers share OpenForWriting
 * and the readers open the key with read access. No handle stays open between calls, so
 * KyrWriteGameHistory's reset is six independent writes and a reader can see it half done.
 */
#include "KyrUc/Env/KyrUcGameHistory.h"

#include "Utils/CKyrRegKey.h"
#include "Utils/CKyrStrConversion.h"

const char KYR_GAME_HISTORY_KEY[] = "SOFTWARE\\Orvane Studio\\Emberfall\\Game History";

namespace {

bool OpenForWriting(CKyrRegKey& key)
{
    // Create runs only when Open fails, so an existing key is simply opened with the right to set
    // values.
    return key.Open(HKEY_CURRENT_USER, KYR_GAME_HISTORY_KEY, KEY_SET_VALUE) ||
           key.Create(HKEY_CURRENT_USER, KYR_GAME_HISTORY_KEY);
}

// The text as the narrow value store keeps it: UTF-8 with its terminating zero.
bool ReadDisconnectReasonValue(std::wstring& text)
{
    CKyrRegKey key;
    std::string value;
    if (!key.Open(HKEY_CURRENT_USER, KYR_GAME_HISTORY_KEY, KEY_READ) || !key.GetValue(value, "DisconnectReason"))
        return false;
    text = CKyrStrConversion::Utf8ToWide(value);
    return true;
}

} // namespace

void KyrWriteGameHistoryValue(const std::string& name, int value)
{
    CKyrRegKey key;
    if (!OpenForWriting(key))
        return;
    (void)key.SetDword(name, value);
}

void KyrWriteProblemType(int value) { KyrWriteGameHistoryValue("ProblemType", value); }

void KyrWriteDisconnectReason(const std::wstring& text)
{
    CKyrRegKey key;
    if (!OpenForWriting(key))
        return;
    // The size passed on counts the terminating zero, as REG_SZ data does: "abc" goes out as 4
    // bytes, an empty text as 1.
    std::string bytes = CKyrStrConversion::WideToUtf8(text);
    (void)key.SetValue("DisconnectReason", bytes.c_str(), static_cast<DWORD>(bytes.size() + 1), REG_SZ);
}

void KyrWriteGameHistory()
{
    KyrWriteProblemType(2);
    for (const char* name : {"ObjectGUID", "GhGameId", "TransportDisconnectId", "LogicDisconnectId"})
        KyrWriteGameHistoryValue(name, -1);
    KyrWriteDisconnectReason(std::wstring());
}

CKyrVariant<int> KyrReadGameHistoryValue(const std::string& name)
{
    CKyrVariant<int> value;
    CKyrRegKey key;
    if (key.Open(HKEY_CURRENT_USER, KYR_GAME_HISTORY_KEY, KEY_READ))
        (void)key.GetValue(value, name);
    return value;
}

std::wstring KyrReadDisconnectReason()
{
    std::wstring text;
    if (!ReadDisconnectReasonValue(text))
        text.clear();
    return text;
}
