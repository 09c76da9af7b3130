#pragma once
// Reads a figure that a log line carries: the number between a line's fixed text before it and after
// it ("... (waited " 2.4 " s of at most 30.0 s): ..."), for tests that check what the product measured
// rather than time it themselves.

#include <cstdlib>
#include <string>

// True when the text holds exactly one "<before><number><after>"; the number goes to figure.
inline bool KyrTestLogFigure(const std::string& text, const std::string& before, const std::string& after,
                             double& figure)
{
    int found = 0;
    for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        const size_t start = at + before.size();
        const size_t end = text.find(after, start);
        if (end == std::string::npos)
            continue;
        const std::string number = text.substr(start, end - start);
        char* parsed = nullptr;
        const double value = std::strtod(number.c_str(), &parsed);
        if (number.empty() || parsed != number.c_str() + number.size())
            continue;
        figure = value;
        ++found;
    }
    return found == 1;
}
