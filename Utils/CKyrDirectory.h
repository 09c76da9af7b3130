#pragma once
// CKyrDirectory: create a folder (with its missing parents) and delete one (with its content).
// Static; any thread. Symbolic links are never followed: a link met in a folder being deleted is
// removed itself and its target left alone, so a deletion stays inside the folder it was given.

#include <string>

class CKyrDirectory
{
public:
    // okIfExists: an existing folder is a success. createIntermediate: missing parents are created.
    static bool Create(const std::wstring& path, bool okIfExists, bool createIntermediate, bool verbose);
    // recursive: files and subfolders are deleted first. continueOnError: failures are passed over
    // and what can be deleted is. A missing folder counts as deleted.
    static bool Delete(const std::wstring& path, bool recursive, bool continueOnError, bool verbose);
};
