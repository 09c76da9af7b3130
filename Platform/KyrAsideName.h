#pragma once
// Names for what is made beside an entry or moved aside from it in a folder others may change (the
// install folder): the entry's name, ".", and 16 random hex digits. The game reads no such name, and
// the clean-up knows it for what it is. Any thread.

#include <string>

// A fresh aside name of name's; empty with errno set when no random bytes could be had.
std::string KyrAsideName(const std::string& name);
// Whether entry is an aside name of name's.
bool KyrIsAsideName(const std::string& entry, const std::string& name);
// Whether entry is an aside name of any name's (it ends in "." and 16 hex digits).
bool KyrIsAnAsideName(const std::string& entry);
