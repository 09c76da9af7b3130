#pragma once
// The one rule for every program the launcher starts out of its install folder: its restarted copy
// after a self-update, the redistributable installer and the game client.
//
// As another user a program starts from its path, as it always did. As root it does not: the folder
// grant lets every member of group users write the install folder, so a member may have put its own
// bytes where a program belongs, swap the file or a folder on its path after any check, or hold the
// file open to change it later. Root therefore starts a program only when the run's signed build
// information names it, the file (opened beneath the install folder, no link followed) was made
// root's own with no writer left (CKyrOwnedProgram), and its bytes equal the build's, block by block;
// and then it starts that very file from the descriptor it checked. Anything else is refused with one
// log line naming the file and why. What a started program loads or starts in turn (the game's own
// libraries and data) is that program's business.
// Free functions; any thread. A check reads the whole file once.

#include <string>
#include <vector>

#include "Utils/CKyrSmartPtr.h"

class CKyrBuildInfo;
class CKyrMtProcess;
class CKyrOwnedProgram;

// Whether program starts are checked: the launcher runs as root (the user the folder grant runs as).
bool KyrUpdChecksProgramStarts();

// The check another user's launcher makes before a start: nobody outside those the install folder
// is shared with (and this user) may change the program or a folder on its way, the install folder
// included (CKyrFolderTrust: he could put his own bytes there, which this user would run), and no
// link stands on the way. True for a program outside the install folder (start.xml names it there).
// False with why in words (the entry, who may change it, and who may take that away) and the last
// error set.
bool KyrUpdOutsidersCannotChange(const std::wstring& program, std::string& why);

// The check root makes before a start: program is a full path ('\' or '/') below the install folder.
// True with file open, owned and equal to the build's entry; false with why (the reason in words,
// "it differs from the build at block 3") and the last error set.
bool KyrUpdCheckProgram(const std::wstring& program, const CKyrBuildInfo* build, CKyrOwnedProgram& file,
                        std::string& why);

// Starts the command line (its first token the program, split as the command-line splitter does) in
// the folder (empty: the caller's), checked as above: as root by KyrUpdCheckProgram, else by
// KyrUpdOutsidersCannotChange ("'...' is not started: ..."). The process, or
// null with failure naming the program and why ("'/opt/game\Bin64\Game.exe' is not started as root:
// it differs from the build at block 0", or "... does not start: <system error>") and the last error
// set.
CKyrSmartPtr<CKyrMtProcess> KyrUpdStartProgram(const std::wstring& commandLine, const std::wstring& directory,
                                               const CKyrSmartPtr<CKyrBuildInfo>& build, std::string& failure);

// The build to check the game's start against: the run's, or, when the run had none (a fast login
// skips the build information), the installed build information file if its signature verifies with
// the update server's key; null when there is neither.
CKyrSmartPtr<CKyrBuildInfo> KyrUpdBuildForStart(const CKyrSmartPtr<CKyrBuildInfo>& ofRun,
                                                const std::vector<unsigned char>& serverKey);
