/*
 * Reads, writes and searches the file list of one application. Entries are read into a vector
 * first and then entered into a map that orders paths without regard to case, so lookup, duplicate
 * detection and written order all rest on the one path comparison. Each entry reads or writes
 * itself through the same serializer, whose context object must therefore be set before Serialize
 * runs.
 */
#include "KyrUc/Client/Storage/CKyrBuildInfoUpdatingApp.h"

#include "KyrUc/Client/Storage/CKyrBuildInfoSerializer.h"
#include "Platform/KyrLogText.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"

bool CKyrBuildInfoUpdatingApp::SPathLess::operator()(const std::wstring& a, const std::wstring& b) const
{
    return CKyrStrConversion::ComparePathsNoCase(a, b) < 0;
}

bool CKyrBuildInfoUpdatingApp::Serialize(CKyrBuildInfoSerializer& serializer)
{
    if (!serializer.Serialize(m_appId))
        return false;
    // A file entry takes at least two bytes: the path's count and the size.
    const int minFileBytes = 2;
    if (serializer.IsReading()) {
        int count = 0;
        if (!serializer.SerializeListCount(count, "class CKyrBuildInfoUpdatingFile", minFileBytes))
            return false;
        TFileList files;
        // The count has already been checked against the bytes left, so this reservation stays in
        // proportion to the input.
        files.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            CKyrSmartPtr<CKyrBuildInfoUpdatingFile> file = new CKyrBuildInfoUpdatingFile();
            if (!file->Serialize(serializer))
                return false;
            files.push_back(file);
        }
        // An entry that fails to read returns before this point and leaves the old map alone. A
        // duplicate found below leaves the map partly filled.
        m_files.clear();
        for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : files) {
            if (!AddFile(file))
                return false;
        }
        return true;
    }
    int count = static_cast<int>(m_files.size());
    if (!serializer.SerializeListCount(count, "class CKyrBuildInfoUpdatingFile", minFileBytes))
        return false;
    for (auto& entry : m_files) {
        if (!entry.second->Serialize(serializer))
            return false;
    }
    return true;
}

bool CKyrBuildInfoUpdatingApp::AddFile(const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file)
{
    // Written builds list their files in map order, so the end is the right hint and an entry
    // costs a comparison or two.
    size_t before = m_files.size();
    m_files.emplace_hint(m_files.end(), file->m_path, file);
    // emplace_hint does not say whether it inserted, so an unchanged size is what reveals a
    // duplicate: "A\b.txt" after "a\B.txt" leaves the size at 1.
    if (m_files.size() == before) {
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UPDCLIENT, "Duplicated file. path: %ls", KyrLogText(file->m_path, KYR_LOG_PATH_BYTES).c_str());
        return false;
    }
    return true;
}

void CKyrBuildInfoUpdatingApp::GetFiles(TFileList& out) const
{
    for (const auto& entry : m_files)
        out.push_back(entry.second);
}

CKyrSmartPtr<CKyrBuildInfoUpdatingFile> CKyrBuildInfoUpdatingApp::FindFile(const std::wstring& path) const
{
    auto it = m_files.find(path);
    return it != m_files.end() ? it->second : CKyrSmartPtr<CKyrBuildInfoUpdatingFile>();
}
