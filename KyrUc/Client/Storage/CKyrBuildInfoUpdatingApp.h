#pragma once
// CKyrBuildInfoUpdatingApp: one application of a build and its files, kept in a map ordered by
// path without regard to letter case ('/' read as '\'), so two paths that name the same file on the
// player's machine cannot both be listed. Filled once while the build information is read (or built
// by a publisher), then shared read-only; any thread may read it after that.

#include <map>
#include <string>
#include <vector>

#include "KyrUc/Client/Storage/CKyrBuildInfoUpdatingFile.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrBuildInfoSerializer;

class CKyrBuildInfoUpdatingApp : public CKyrRefTarget
{
public:
    struct SPathLess
    {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    typedef std::map<std::wstring, CKyrSmartPtr<CKyrBuildInfoUpdatingFile>, SPathLess> TFileMap;
    typedef std::vector<CKyrSmartPtr<CKyrBuildInfoUpdatingFile>> TFileList;

    explicit CKyrBuildInfoUpdatingApp(int appId = 0) : m_appId(appId) {}

    // Reads or writes the entry: application id, then the files (count and entries); files are
    // written in map order. Reading enters each file into the map and refuses a duplicate.
    bool Serialize(CKyrBuildInfoSerializer& serializer);

    // Enters a file; false with "Duplicated file. path: ..." when a path equal to it (letter case and
    // separators aside) is already listed.
    bool AddFile(const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file);
    // The files in map order, appended to out.
    void GetFiles(TFileList& out) const;
    // The entry of the path, or null.
    CKyrSmartPtr<CKyrBuildInfoUpdatingFile> FindFile(const std::wstring& path) const;
    const TFileMap& GetFileMap() const { return m_files; }

    // Set at construction or while reading; read-only afterwards.
    int m_appId;

private:
    TFileMap m_files;
};
