// Fuzz target: a response's Permissions-Policy lines, made into the one value a view sends. The first
// byte chooses the imposed member, the second how many lines (1 to 4); each line but the last takes
// its length from the next two bytes, the last line is the rest. Whatever the lines, the value sent is
// printable ASCII, ends with the imposed member, and reads back, as the only line, to exactly itself
// with nothing dropped (it parses, is canonical and holds the imposed member once).

#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Web/KyrWebPermissionsPolicy.h"
#include "fuzz/KyrFuzzInput.h"

namespace {

// The view's own member, one written as its key alone (Boolean true) and one with parameters.
const struct {
    const char* m_feature;
    const char* m_allowlist;
} kImposed[] = {
    {"focus-without-user-activation", "(self)"},
    {"a", "?1"},
    {"geolocation", "(self \"https://a.example\";p=1 *);q"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CKyrFuzzInput input(data, size);
    const auto& imposed = kImposed[input.Byte() % (sizeof(kImposed) / sizeof(kImposed[0]))];
    const size_t lines = 1 + input.Byte() % 4;
    std::vector<std::string> site;
    for (size_t i = 0; i < lines; ++i) {
        size_t length = SIZE_MAX;
        if (i + 1 < lines)
            length = input.Byte() | (static_cast<size_t>(input.Byte()) << 8);
        const uint8_t* bytes = input.Take(length);
        site.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }

    const std::string alone = KyrWeb::KyrWebImposePolicy({}, imposed.m_feature, imposed.m_allowlist).m_value;
    const KyrWeb::SKyrWebPolicyHeader header = KyrWeb::KyrWebImposePolicy(site, imposed.m_feature, imposed.m_allowlist);
    const std::string& value = header.m_value;
    if (alone.empty() || (value != alone && !value.ends_with(", " + alone)))
        abort();
    if (value.size() > KyrWeb::KYR_WEB_POLICY_MAX_SIZE)
        abort();
    for (char c : value) {
        if (c < 0x20 || c > 0x7e)
            abort();
    }
    const KyrWeb::SKyrWebPolicyHeader again = KyrWeb::KyrWebImposePolicy({value}, imposed.m_feature, imposed.m_allowlist);
    if (!again.m_dropped.empty() || again.m_value != value)
        abort();
    return 0;
}
