#pragma once
// The Permissions-Policy value a view sends with a main document: the site's own policy, re-written
// canonically, with the member the view imposes last. The browser joins every line of the header into
// one structured-field dictionary and drops the whole policy, the imposed member with it, when that
// does not parse; a later member of a name overrides an earlier one. So the view sends this one value
// in place of the site's lines, and a site whose policy the browser would reject gets the imposed
// member alone (what the browser would have enforced of it: nothing). The reading is as strict as the
// browser's or stricter, and the value is written from what was read, never copied, so it always
// parses. Pure function; any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace KyrWeb {

// The longest site policy kept (the joined lines, and the value sent with the imposed member) and the
// most members of the site kept (distinct names other than the imposed one).
constexpr size_t KYR_WEB_POLICY_MAX_SIZE = 16 * 1024;
constexpr size_t KYR_WEB_POLICY_MAX_MEMBERS = 256;

struct SKyrWebPolicyHeader
{
    // The one Permissions-Policy value to send; empty only when the imposed member is invalid.
    std::string m_value;
    // Empty when the site's members were kept; else why not, for a log line ("does not parse as a
    // dictionary at byte 12", offsets into the joined lines from 0). Never holds the site's text.
    std::string m_dropped;
};

// siteValues: the value of each Permissions-Policy line of the response, in order (read as HTTP
// joins them, with ", "). feature and allowlist: the member imposed ("focus-without-user-activation",
// "(self)"), a dictionary key and an item or inner list; when they are not (the caller's fault),
// m_value is empty, m_dropped says so, and the caller leaves the response's lines as they are. Work
// and memory are linear in the bounded input; nothing throws (out of memory is reported in m_dropped).
[[nodiscard]] SKyrWebPolicyHeader KyrWebImposePolicy(const std::vector<std::string>& siteValues,
                                                     const std::string& feature, const std::string& allowlist);

} // namespace KyrWeb
