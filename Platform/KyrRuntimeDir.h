#pragma once
// The per-user folders: the runtime folder for named objects (mutex lock files, pipe sockets,
// shared-memory lock files), and the state folder for what must outlive the login.

#include <string>

// KYR_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/kyr, else ~/.cache/kyr/run below the user's own
// home (KyrUserHome), never a fixed name in a folder that other users share. The folder (and what
// is missing between the home and it) is created with mode 0700 on first use; an existing folder
// that another user owns, that others can enter or that is a link is refused (empty result, last
// error ERROR_ACCESS_DENIED); without a home it cannot be had (ERROR_PATH_NOT_FOUND).
std::string KyrRuntimeDir();

// Why the runtime folder cannot be used, in words that name it ("the runtime folder /run/kyr is open
// to other users (mode 0755); it must be 0700"); empty when it can be (it is then created).
std::string KyrRuntimeDirProblem();

// The per-user folder for what outlives the login (the runtime folder may be emptied at logout): the
// logs of runs that may not keep them in the install folder. KYR_STATE_DIR when set, else
// $XDG_STATE_HOME/kyr, else ~/.local/state/kyr below the user's own home; created and refused as the
// runtime folder is (empty result with the last error set).
std::string KyrStateDir();
// Why the state folder cannot be used, in words that name it ("there is no state folder: neither
// XDG_STATE_HOME nor a home folder of user 4732 is known"); empty when it can be (it is then created).
std::string KyrStateDirProblem();

// A name of a named object made safe as one file name below the runtime folder ('/' and '\' and
// control characters replaced).
std::string KyrRuntimeFileName(const std::string& objectName, const char* suffix);
