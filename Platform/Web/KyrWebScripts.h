#pragma once
// The scripts the views hand every document, kept as JavaScript files beside the view and put into
// the build as text (KyrWebStartScript.js, KyrWebInputGuard.js).

#include <map>
#include <string>

namespace KyrWeb {

extern const char* const kKyrWebStartScript;
extern const char* const kKyrWebInputGuard;

// The script with each mark (a name between two underscores, "__NAME__") of the map replaced by its
// text, in one pass: a text put in is never searched for marks again. Marks not in the map stay.
std::string KyrWebFillScript(const std::string& script, const std::map<std::string, std::string>& marks);

} // namespace KyrWeb
