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

std::string KyrWebDocumentOrigin(const std::string& url)
{
    if (!KyrWebIsHttpUrl(url))
        return std::string();
    const size_t scheme = SchemeLength(url);
    const std::string name = Lower(url.substr(0, scheme));
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    const size_t user = authority.rfind('@');
    if (user != std::string::npos)
        authority.erase(0, user + 1);
    // The port follows the last colon outside an IPv6 address's brackets.
    const size_t bracket = authority.rfind(']');
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && bracket != std::string::npos && colon < bracket)
        colon = std::string::npos;
    std::string host = Lower(authority.substr(0, colon));
    std::string port = colon != std::string::npos ? authority.substr(colon + 1) : std::string();
    const auto hostChar = [](unsigned char c) { return isalnum(c) != 0 || std::string("-._[]:%").find(static_cast<char>(c)) != std::string::npos; };
    if (host.empty() || !std::all_of(host.begin(), host.end(), hostChar) || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return isdigit(c) != 0; }))
        return std::string();
    if (!port.empty()) {
        const int number = std::stoi(port);
        if (number > 65535)
            return std::string();
        port = (name == "http" && number == 80) || (name == "https" && number == 443) ? std::string() : std::to_string(number);
    }
    return name + "://" + host + (port.empty() ? std::string() : ":" + port);
}

} // namespace KyrWeb
