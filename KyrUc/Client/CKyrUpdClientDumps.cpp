#include "KyrUc/Client/CKyrUpdClientDumps.h"

#include <cinttypes>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Utils/CKyrFile.h"
#include "Utils/IKyrLog.h"
#include "Utils/KyrGzip.h"
#include "Utils/KyrLogDefs.h"

bool CKyrUpdClientDumps::CompressFile(const std::wstring& path, int64_t maxSize, std::vector<char>& zip)
{
    CKyrFile file;
    if (!KyrOpenFileWait(path, file, false, true))
        return false;
    const int64_t size = file.GetSize();
    if (size <= 0 || size > maxSize) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Unexpected file size: %" PRId64 ", file: %ls", size,
                    path.c_str());
        return false;
    }
    std::vector<char> data(static_cast<size_t>(size));
    if (file.Read(data.data(), static_cast<int>(size)) != size)
        return false;
    if (!KyrGzipCompress(data, zip)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_UPDCLIENT, "Failed to create zip, size: %" PRId64 ", file: %ls", size,
                    path.c_str());
        return false;
    }
    return true;
}
