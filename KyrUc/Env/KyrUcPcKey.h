#pragma once
// The machine identifier that the launcher sends with its page requests: 40 upper-case hex digits,
// the SHA-1 of "<board serial>;<product UUID>;" (each part left out when it is empty), from the
// management data (which answer only from sources every user can read, so root and players get the
// same text). When hashing fails the source text itself is the result. Nothing is checked against
// it. Any thread.

#include <string>

void KyrUcGeneratePcKey(std::string& out);
