#pragma once
// Tests on addresses as the web engine reports them (canonical: lower-case scheme and host, default
// ports left out): the header and property rules' patterns, the origin a log line names, and whether
// an address is a web page. Pure functions; any thread.

#include <string>

namespace KyrWeb {

// Whether the URL matches the pattern, '*' standing for any text.
bool KyrWebUrlMatches(const std::string& pattern, const std::string& url);
// The scheme and authority of the URL ("http://127.0.0.1:8080"); for an address without an authority
// its scheme and colon ("data:"); "(unknown)" for an empty or scheme-less one. For log lines: never
// longer than 255 bytes.
std::string KyrWebUrlOrigin(const std::string& url);
// Whether the URL is an absolute http or https address with a host (any case of the scheme).
bool KyrWebIsHttpUrl(const std::string& url);
// The origin of an http or https address as the browser compares origins: scheme and host in lower
// case, the port only when it is not the scheme's default, without user or path
// ("HTTP://User@Host.Test:80/a" gives "http://host.test"). Empty for any other address (no origin
// to compare: local files, about:, data:, blob:) and for one whose authority does not parse.
std::string KyrWebDocumentOrigin(const std::string& url);

} // namespace KyrWeb
