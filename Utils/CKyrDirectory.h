#pragma once
// CKyrDirectory: create a folder (with its missing parents) and delete one (with its content).
// Static; any thread. Symbolic links are never followed: a link met in a folder being deleted is
// removed itself and its target left alone, so a deletion stays inside the folder it was given.

#include <string>
#include <vector>

class CKyrDirectory
{
public:
    // okIfExists: an existing folder is a success. createIntermediate: missing parents are created.
    static bool Create(const std::wstring& path, bool okIfExists, bool createIntermediate, bool verbose);
    // Creates the folder and its missing parents, each of them made real below root (the install
    // folder): a symbolic link or a file that stands where one of them belongs is removed (the link
    // itself, never what it names) and a folder made in its place, with a warning naming it. A
    // folder that is not below root is created as Create does. removed (may be null) gets the paths
    // of what was removed. False (logged, last error set) when a step fails.
    static bool CreateReal(const std::wstring& root, const std::wstring& folder,
                           std::vector<std::wstring>* removed = nullptr);
    // recursive: files and subfolders are deleted first. continueOnError: failures are passed over
    // and what can be deleted is. A missing folder counts as deleted.
    static bool Delete(const std::wstring& path, bool recursive, bool continueOnError, bool verbose);
};
