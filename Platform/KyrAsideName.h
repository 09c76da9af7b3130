#pragma once
// The names of what is moved aside from a name in the install folder, rather than removed: another
// user's folder on the way to the folder's lock, a lock file that counts for nothing, the name of an outsider's file of more names that root's
// grant takes from the folder, and what this user may not remove where a file of the update belongs (another user's folder closed to it). Such
// a name is the name, ".", and 16 hex digits drawn at random: a name the game never reads, which the
// clean-up of unknown entries meets later like any other. Free functions; any thread.

#include <string>

// A fresh aside name of name's; empty with errno set when no random bytes could be had.
std::string KyrFreshAsideName(const std::string& name);
// Whether the entry's name is an aside name of name's.
bool KyrIsAsideName(const std::string& entry, const std::string& name);
// Whether the entry's name is an aside name of any name's (it ends in "." and 16 hex digits).
bool KyrIsAnAsideName(const std::string& entry);

// Moves the entry at the path aside within its own folder, under a fresh aside name at which nothing
// stands (nothing is replaced). The path is resolved as the file layer resolves it: below a
// protected folder no link on the way is followed, and a link at the path is moved itself. aside gets
// the new path, in the path's own spelling. False with the last error set; nothing moved then.
bool KyrMoveAside(const std::wstring& path, std::wstring& aside);
