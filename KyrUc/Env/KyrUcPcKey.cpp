#include "KyrUc/Env/KyrUcPcKey.h"

#include <cstdio>
#include <vector>

#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrWmiQuery.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/Crypt/CKyrCrProv.h"
#include "Utils/IKyrLog.h"

namespace {

// The first object's text property followed by ";", or nothing (with a warning when the query has
// no object).
std::wstring Part(CKyrWmiQuery& query, const char* wql, const wchar_t* property, const char* missing)
{
    std::wstring part;
    if (query.Open(wql) && query.Next()) {
        part = query.GetString(property, std::wstring());
        if (!part.empty())
            part += L";";
    } else {
        KYR_LOG(KYR_LOG_WARNING, "%s", missing);
    }
    query.Close();
    return part;
}

} // namespace

void KyrUcGeneratePcKey(std::string& out)
{
    CKyrWmiQuery query;
    std::wstring source = Part(query, "select * from Win32_BaseBoard", L"SerialNumber",
                               "Cannot open query, or no Win32_BaseBoard record found");
    source += Part(query, "select * from Win32_ComputerSystemProduct", L"UUID",
                   "Cannot open query, or no Win32_ComputerSystemProduct record found");
    std::string text = CKyrStrConversion::WideToStr(source);

    // Without any source the key is the hash of the empty text (the hash object takes no empty data).
    CKyrCrProv provider;
    CKyrCrHash hasher;
    std::vector<char> hash;
    if (!provider.Acquire(false) || !hasher.Create(provider) ||
        (!text.empty() && !hasher.HashData(text.data(), static_cast<int>(text.size()))) || !hasher.GetValue(hash) ||
        hash.empty()) {
        KYR_LOG(KYR_LOG_WARNING, "Sha1 failed");
        out = text;
        return;
    }
    out.clear();
    char digits[3];
    for (char byte : hash) {
        snprintf(digits, sizeof(digits), "%2.2X", static_cast<unsigned char>(byte));
        out += digits;
    }
}
