#include "Platform/Web/KyrWebScripts.h"

namespace KyrWeb {

std::string KyrWebFillScript(const std::string& script, const std::map<std::string, std::string>& marks)
{
    std::string filled;
    filled.reserve(script.size());
    size_t at = 0;
    while (at < script.size()) {
        const size_t open = script.find("__", at);
        if (open == std::string::npos)
            break;
        const size_t close = script.find("__", open + 2);
        if (close == std::string::npos)
            break;
        const auto mark = marks.find(script.substr(open + 2, close - open - 2));
        if (mark == marks.end()) {
            // Not a mark: its first underscore stays, and the search goes on from the next one.
            filled.append(script, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        filled.append(script, at, open - at);
        filled += mark->second;
        at = close + 2;
    }
    filled.append(script, at, std::string::npos);
    return filled;
}

} // namespace KyrWeb
