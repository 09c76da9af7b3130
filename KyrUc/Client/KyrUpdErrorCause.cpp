#include "KyrUc/Client/KyrUpdErrorCause.h"

#include <algorithm>
#include <cstdio>

#include "Platform/KyrLastError.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"

namespace {

std::string IdList(const std::vector<int>& ids)
{
    std::string text;
    for (int id : ids)
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text.empty() ? "none" : text;
}

} // namespace

std::string KyrUpdFileErrorCause(const std::wstring& path)
{
    std::string failure = CKyrFile::TakeLastFailure();
    if (!failure.empty())
        return failure;
    const std::string error = KyrDescribeLastError();
    if (path.empty())
        return "a file operation failed: " + error;
    return "'" + CKyrStrConversion::WideToUtf8(path) + "': " + error;
}

std::string KyrUpdConnectErrorCause(const std::string& host, int port, bool connected, int connectError, double seconds)
{
    const std::string address = host + ":" + std::to_string(port);
    char limit[32];
    snprintf(limit, sizeof(limit), "%g", seconds);
    if (connected)
        return "the update server at " + address + " stopped answering: connected, but no answer within " + limit + " s";
    if (connectError != 0)
        return "cannot connect to the update server at " + address + ": " +
               KyrDescribeError(static_cast<DWORD>(connectError));
    return "cannot connect to the update server at " + address + ": no connection within " + std::string(limit) + " s";
}

std::string KyrUpdMissingAppsCause(const std::vector<int>& buildIds, const std::vector<int>& wantedIds)
{
    for (int wanted : wantedIds) {
        if (std::find(buildIds.begin(), buildIds.end(), wanted) == buildIds.end())
            return "the build holds applications " + IdList(buildIds) + ", the launcher updates applications " +
                   IdList(wantedIds);
    }
    return std::string();
}
