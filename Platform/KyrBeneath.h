#pragma once
// Resolution of paths below a protected folder (the install folder) without following symbolic
// links. Other local users may be able to write into the install folder; a link they plant there
// must never lead a file operation out of it. Every component after the protected folder is
// resolved beneath it with no link followed (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// where the kernel has it, else one openat with O_NOFOLLOW per component); a link on the way, or a
// ".." component, fails with ELOOP. The protected folder itself, and paths outside every protected
// folder, are resolved as the system resolves them.
//
// The file layer (CKyrPosixFileSystem) and the access repair (KyrSecurity) resolve every path through
// here and then act on the last component with *at calls that do not follow it either.
// Any thread; the table of protected folders is locked.

#include <fcntl.h>
#include <memory>
#include <string>

struct SKyrProtectedFolder;

// An open folder and the last component of a path in it. For a path outside every protected folder
// the folder is AT_FDCWD and the name the whole path.
class CKyrResolvedPath
{
public:
    CKyrResolvedPath() = default;
    ~CKyrResolvedPath();
    CKyrResolvedPath(const CKyrResolvedPath&) = delete;
    CKyrResolvedPath& operator=(const CKyrResolvedPath&) = delete;

    // Resolves the native path (UTF-8, '/' separators); false with errno set.
    bool Resolve(const std::string& native);

    int Folder() const { return m_folder; }
    const char* Name() const { return m_name.c_str(); }
    // True when the path lies below a protected folder: its last component must not be followed
    // either (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW).
    bool Beneath() const { return m_beneath; }
    // The protected folder the path lies below, open (O_PATH) for as long as this object lives;
    // -1 outside every protected folder.
    int Root() const;

private:
    int m_folder = AT_FDCWD;
    std::string m_name;
    bool m_beneath = false;
    std::shared_ptr<SKyrProtectedFolder> m_root;
};

// Opens the folder at the relative path below the open folder `root` without following links:
// O_PATH | O_DIRECTORY, close on exec. -1 with errno set (ELOOP for a link or "..").
int KyrOpenFolderBeneath(int root, const std::string& relative);
// Switches openat2 off so that the walk by components is used (tests of the fallback).
void KyrBeneathUseWalkOnly(bool walkOnly);
