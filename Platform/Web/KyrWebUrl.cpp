#include "Platform/Web/KyrWebUrl.h"

#include <algorithm>
#include <cctype>

namespace KyrWeb {

namespace {
constexpr size_t kMaxOrigin = 255;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

// The scheme's length (up to its colon), 0 when the URL does not begin with one.
size_t SchemeLength(const std::string& url)
{
    if (url.empty() || !isalpha(static_cast<unsigned char>(url[0])))
        return 0;
    for (size_t i = 1; i < url.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':')
            return i;
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}
} // namespace

bool KyrWebUrlMatches(const std::string& pattern, const std::string& url)
{
    // Greedy wildcard match with one backtrack point.
    size_t p = 0, u = 0, star = std::string::npos, mark = 0;
    while (u < url.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = u;
        } else if (p < pattern.size() && pattern[p] == url[u]) {
            ++p;
            ++u;
        } else if (star != std::string::npos) {
            p = star + 1;
            u = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string KyrWebUrlOrigin(const std::string& url)
{
    const size_t scheme = SchemeLength(url);
    if (scheme == 0)
        return "(unknown)";
    std::string origin;
    if (url.compare(scheme, 3, "://") == 0) {
        const size_t end = url.find_first_of("/?#", scheme + 3);
        origin = url.substr(0, end);
    } else {
        origin = url.substr(0, scheme + 1);
    }
    if (origin.size() > kMaxOrigin)
        origin = origin.substr(0, kMaxOrigin - 3) + "...";
    return origin;
}

bool KyrWebIsHttpUrl(const std::string& url)
{
    const size_t scheme = SchemeLength(url);
    const std::string name = Lower(url.substr(0, scheme));
    if ((name != "http" && name != "https") || url.compare(scheme, 3, "://") != 0)
        return false;
    const size_t host = scheme + 3;
    return host < url.size() && url.find_first_of("/?#@", host) != host;
}

} // namespace KyrWeb
