/*
 * Takes the files held by the engine's low-level part and writes them below the install folder one
 * by one. Each name is checked before a path is built from it, and each content is written in full
 * under a temporary name before the old file is moved. A refused or failed file records FILE_ERROR
 * but does not keep the remaining files from being written.
 */
#include "KyrUc/Client/CKyrUpdClientHandlerLowLevelUpdate.h"

#include <algorithm>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/KyrUpdErrorCause.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"
#include "Platform/KyrLogDefs.h"

namespace {

constexpr int kMaxChunk = 1 << 30;

// A name from the server must stay inside the install folder: relative, no drive or stream, no
// empty, "." or ".." component, no control character.
bool IsSafeRelativeName(const std::string& name)
{
    if (name.empty() || name.find(':') != std::string::npos)
        return false;
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would
    // otherwise be negative and be refused as control characters.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return false;
    size_t begin = 0;
    for (;;) {
        // Both separators split the name. A leading, doubled or trailing one yields an empty
        // component, so "/a", "a//b" and "a/" are refused just like "a/../b".
        size_t end = name.find_first_of("\\/", begin);
        std::string component = name.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (component.empty() || component == "." || component == "..")
            return false;
        if (end == std::string::npos)
            return true;
        begin = end + 1;
    }
}

bool WriteContent(CKyrFile& file, const std::vector<char>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // Write takes an int, so large content goes in pieces of at most 1 GiB: 2.5 GiB is written
        // as 1, 1 and 0.5. A short write counts as a failure.
        int chunk = static_cast<int>(std::min<size_t>(data.size() - done, kMaxChunk));
        if (file.Write(data.data() + done, chunk) != chunk)
            return false;
        done += static_cast<size_t>(chunk);
    }
    return data.empty() || file.Flush();
}

// The new content goes to path + ".kyrtmp" first; only when all of it is written does the old file
// move to ".kyrold" and the new one take its name. A failure leaves the old file where it was.
bool WriteFile(const std::wstring& path, const std::vector<char>& data)
{
    const std::wstring temp = path + L".kyrtmp";
    const std::wstring old = path + L".kyrold";

    (void)KyrUpdCreateFolders(CKyrFile::GetParentFolder(path));
    {
        CKyrFile file;
        if (!KyrOpenFileForWriteWait(temp, file))
            return false;
        if (!WriteContent(file, data)) {
            // Saved first because closing and deleting may change the last error, from which the
            // caller builds its cause.
            DWORD err = KyrGetLastError();
            file.Close();
            (void)KyrDeleteFileWait(temp);
            KyrSetLastError(err);
            return false;
        }
    }

    bool exists = false;
    DWORD attributes = 0;
    bool movedAway = false;
    if (KyrGetAttributesWait(path, &exists, &attributes) && exists)
        movedAway = KyrMoveFileWait(old, path, true, (attributes & FILE_ATTRIBUTE_READONLY) != 0);
    // The target comes first in KyrMoveFileWait: temp takes the name path.
    if (KyrMoveFileWait(path, temp, false, false))
        return true;
    DWORD err = KyrGetLastError();
    // Undoes the first rename, which is possible only if the old file really moved away.
    if (movedAway)
        (void)KyrMoveFileWait(path, old, false, false);
    (void)KyrDeleteFileWait(temp);
    KyrSetLastError(err);
    return false;
}

} // namespace

void CKyrUpdClientHandlerLowLevelUpdate::Execute(CKyrMtEvent* threadStopEvent)
{
    CKyrUpdClientEngine& engine = *m_engine;
    CKyrUpdClientLowLevel::TFiles files;
    if (!engine.GetLowLevel().GetUpdate(files)) {
        engine.SetErrorIsDetected(CKyrUpdClientEngine::UNKNOWN_ERROR);
        return;
    }

    const std::wstring root = KyrUpdRootFolder();
    for (const CKyrUpdClientLowLevel::SFile& file : files) {
        if (!IsSafeRelativeName(file.m_name)) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Refused file name outside the install folder: '%s'",
                        KyrLogText(file.m_name, KYR_LOG_PATH_BYTES).c_str());
            engine.SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR,
                                      "refused file name outside the install folder: '" + file.m_name + "'");
            continue;
        }
        const std::wstring path = root + L"\\" + CKyrStrConversion::StrToWide(file.m_name);
        if (!WriteFile(path, file.m_data))
            engine.SetErrorIsDetected(CKyrUpdClientEngine::FILE_ERROR, KyrUpdFileErrorCause(path));
    }
}
