// The Permissions-Policy value a view sends: the site's policy kept, re-written canonically, when it
// reads as a structured-field dictionary, dropped when the browser would drop it (or past the bounds);
// the imposed member always last, and the value always reads back to itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Web/KyrWebPermissionsPolicy.h"

using namespace KyrWeb;
using namespace std::string_literals;

namespace {

const std::string kFeature = "focus-without-user-activation";
const std::string kOurs = kFeature + "=(self)";

struct SCase
{
    std::string name;
    std::vector<std::string> site;
    std::string kept;    // the site's members as written before ours; empty when none or dropped
    std::string dropped; // the expected reason; empty when the site's members are kept
};

std::string At(size_t byte)
{
    return "does not parse as a dictionary at byte " + std::to_string(byte);
}

// "m<from>=<value>, ..., m<to - 1>=<value>".
std::string Members(int from, int to, const std::string& value)
{
    std::string text;
    for (int i = from; i < to; ++i)
        text += (i == from ? "m" : ", m") + std::to_string(i) + "=" + value;
    return text;
}

std::vector<SCase> KeptCases()
{
    return {
        {"no header", {}, "", ""},
        {"an empty line", {""}, "", ""},
        {"spaces only", {"   "}, "", ""},
        {"the usual form", {R"(camera=(), geolocation=(self "https://a.example"))"},
         R"(camera=(), geolocation=(self "https://a.example"))", ""},
        {"no space after commas, spaces and tabs around them, at both ends",
         {"  camera=(),geolocation=(self \"https://a.example\") \t,\t microphone=*  "},
         R"(camera=(), geolocation=(self "https://a.example"), microphone=*)", ""},
        {"parameters and inner lists",
         {R"(a=(1 2);q=1.0, b=tok;p;r="x", c=(  x;y=1   z  );w, d=();e, f=1; g=2)"},
         R"(a=(1 2);q=1.0, b=tok;p;r="x", c=(x;y=1 z);w, d=();e, f=1;g=2)", ""},
        {"keys and tokens of every allowed character", {"*a-b_c.d*9=*, t=Tok:/x!#$%&'*+-.^_`|~9"},
         "*a-b_c.d*9=*, t=Tok:/x!#$%&'*+-.^_`|~9", ""},
        {"strings with escapes and separators", {R"x(a="q\"b\\c", b="x;y, z=(1)", c="")x"},
         R"x(a="q\"b\\c", b="x;y, z=(1)", c="")x", ""},
        {"booleans: true is the key or parameter alone", {"a=?1, b=?0, c=?1;p=?1;q=?0, d=(?1 ?0), e"},
         "a, b=?0, c;p;q=?0, d=(?1 ?0), e", ""},
        {"byte sequences, padded when written", {"a=:aGVsbG8=:, b=:aGVsbG8:, c=::, d=:AA:, e=:AA==:, f=:+/8=:"},
         "a=:aGVsbG8=:, b=:aGVsbG8=:, c=::, d=:AA==:, e=:AA==:, f=:+/8=:", ""},
        {"integers at their limit", {"a=999999999999999, b=-999999999999999, c=007, d=-0"},
         "a=999999999999999, b=-999999999999999, c=7, d=0", ""},
        {"decimals at their limit", {"a=999999999999.999, b=-0.5, c=1.500, d=0.0, e=-0.0, f=000000000001.1"},
         "a=999999999999.999, b=-0.5, c=1.5, d=0.0, e=0.0, f=1.1", ""},
        {"the site's own member goes", {kFeature + "=*, camera=()"}, "camera=()", ""},
        {"the site's own member twice, with parameters", {kFeature + "=(self);x, a=1, " + kFeature}, "a=1", ""},
        {"keys that only begin like ours", {kFeature + "2=*, focus=*"}, kFeature + "2=*, focus=*", ""},
        {"a repeated key keeps its first place and its last value", {"a=1, b=2, a=(3), c;p=1;q;p=2"},
         "a=(3), b=2, c;p=2;q", ""},
        {"several lines", {"camera=()", " geolocation=(self)", "a=1 "}, "camera=(), geolocation=(self), a=1", ""},
    };
}

std::vector<SCase> DroppedCases()
{
    return {
        {"the old syntax", {"geolocation 'self'; camera 'none'"}, "", At(12)},
        {"an upper-case key", {"Camera=()"}, "", At(0)},
        {"an upper-case letter inside a key", {"caMera=()"}, "", At(2)},
        {"a key beginning with a digit", {"1a=1"}, "", At(0)},
        {"a string for a key", {"\"a\"=1"}, "", At(0)},
        {"an empty key", {"=1"}, "", At(0)},
        {"a leading comma", {", a=1"}, "", At(0)},
        {"an empty member", {"a=1,,b=2"}, "", At(4)},
        {"a trailing comma", {"a=1,"}, "", At(4)},
        {"a trailing comma from an empty line", {"a=1", ""}, "", At(5)},
        {"a tab before the first key", {"\ta=1"}, "", At(0)},
        {"a space before '='", {"a =1"}, "", At(2)},
        {"a space after '='", {"a= 1"}, "", At(2)},
        {"a tab inside an inner list", {"a=(1\t2)"}, "", At(4)},
        {"no space between the items of an inner list", {"a=(1\"x\")"}, "", At(4)},
        {"a tab after ';'", {"a;\tp"}, "", At(2)},
        {"a space between an inner list and its parameters", {"a=(1) ;p"}, "", At(6)},
        {"'=' after a key's parameters", {"a;p=1=2"}, "", At(5)},
        {"an unterminated string", {"a=\"abc"}, "", At(6)},
        {"an escape other than quote and backslash", {R"(a="a\nb")"}, "", At(5)},
        {"a tab inside a string", {"a=\"a\tb\""}, "", At(4)},
        {"DEL inside a string", {"a=\"a\x7f\""}, "", At(4)},
        {"an unterminated inner list", {"a=(1 2"}, "", At(6)},
        {"an inner list inside an inner list", {"a=((1))"}, "", At(3)},
        {"a non-ASCII byte in a string", {"a=\"caf\xc3\xa9\""}, "", At(6)},
        {"a non-ASCII byte after a token", {"a=b\xc3\xa9"}, "", At(3)},
        {"a non-ASCII key", {"\xc3\xa9=1"}, "", At(0)},
        {"CR LF inside the value", {"a=1\r\n b=2"}, "", At(3)},
        {"a NUL byte", {"a=1\0"s}, "", At(3)},
        {"an integer of 16 digits", {"a=1234567890123456"}, "", At(17)},
        {"a negative integer of 16 digits", {"a=-1234567890123456"}, "", At(18)},
        {"a decimal of 13 integer digits", {"a=1234567890123.5"}, "", At(15)},
        {"a decimal of 4 fraction digits", {"a=1.2345"}, "", At(7)},
        {"a decimal ending in '.'", {"a=1."}, "", At(4)},
        {"a minus alone", {"a=-"}, "", At(3)},
        {"a minus before a letter", {"a=-x"}, "", At(3)},
        {"an exponent", {"a=1e3"}, "", At(3)},
        {"a boolean other than 0 and 1", {"a=?2"}, "", At(3)},
        {"an item beginning with '_'", {"a=_x"}, "", At(2)},
        {"a date of the newer grammar", {"a=@1659578233"}, "", At(2)},
        {"a display string of the newer grammar", {"a=%\"x\""}, "", At(2)},
        {"a byte sequence with a character outside base64", {"a=:aGV*:"}, "", At(6)},
        {"an unterminated byte sequence", {"a=:aGVs"}, "", At(7)},
        {"a byte sequence of 4n+1 digits", {"a=:aGVsb:"}, "", At(8)},
        {"padding inside a byte sequence", {"a=:aG==bG8=:"}, "", At(7)},
        {"padding past the last group", {"a=:aGVsbG8==:"}, "", At(12)},
        {"bits set after the last byte", {"a=:aGVsbG9=:"}, "", At(9)},
    };
}

std::vector<SCase> BoundCases()
{
    const std::string spaces(8188, ' ');
    // A member "a=<token>" that, followed by ", " and ours, is exactly the largest value sent.
    const std::string largest = "a=" + std::string(KYR_WEB_POLICY_MAX_SIZE - kOurs.size() - 4, 'x');
    return {
        {"joined lines of exactly 16 KiB", {"a=1" + spaces, spaces + "b=2"}, "a=1, b=2", ""},
        {"joined lines one byte longer", {"a=1" + spaces, spaces + " b=2"}, "", "longer than 16 KiB"},
        {"the largest value sent", {largest}, largest, ""},
        {"a value that grows past 16 KiB when written", {largest + "x"}, "", "longer than 16 KiB once re-written"},
        {"256 members", {Members(0, 256, "1")}, Members(0, 256, "1"), ""},
        {"257 members", {Members(0, 257, "1")}, "", "more than 256 members"},
        {"257 members, one of them ours", {Members(0, 128, "1"), kFeature + "=*", Members(128, 256, "1")},
         Members(0, 256, "1"), ""},
        {"300 members of 256 names",
         {Members(0, 256, "1"), Members(200, 244, "2")},
         Members(0, 200, "1") + ", " + Members(200, 244, "2") + ", " + Members(244, 256, "1"), ""},
    };
}

void ExpectImposed(const std::vector<SCase>& cases)
{
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SKyrWebPolicyHeader header = KyrWebImposePolicy(c.site, kFeature, "(self)");
        EXPECT_EQ(header.m_dropped, c.dropped);
        EXPECT_EQ(header.m_value, c.kept.empty() ? kOurs : c.kept + ", " + kOurs);
    }
}

} // namespace

TEST(KyrWebPolicy, KeepsAValidSitePolicyCanonicallyWithOursLast)
{
    ExpectImposed(KeptCases());
}

TEST(KyrWebPolicy, DropsASitePolicyTheBrowserWouldReject)
{
    ExpectImposed(DroppedCases());
}

TEST(KyrWebPolicy, DropsASitePolicyPastItsBounds)
{
    ExpectImposed(BoundCases());
}

// What the view sends reads back, as the only line, to exactly itself with nothing dropped: it parses,
// it is canonical, it holds the imposed member once, and that member is last. For every site value of
// the tables, and for an imposed member that is also a key the sites use.
TEST(KyrWebPolicy, ValueSentReadsBackToItself)
{
    const struct {
        std::string feature, allowlist;
    } imposed[] = {{kFeature, "(self)"}, {"a", "?1"}};
    std::vector<SCase> cases = KeptCases();
    for (auto more : {DroppedCases(), BoundCases()})
        cases.insert(cases.end(), more.begin(), more.end());
    for (const auto& member : imposed) {
        const std::string alone = KyrWebImposePolicy({}, member.feature, member.allowlist).m_value;
        ASSERT_FALSE(alone.empty());
        for (const SCase& c : cases) {
            SCOPED_TRACE(member.feature + ": " + c.name);
            const std::string value = KyrWebImposePolicy(c.site, member.feature, member.allowlist).m_value;
            EXPECT_TRUE(value == alone || value.ends_with(", " + alone)) << value;
            const SKyrWebPolicyHeader again = KyrWebImposePolicy({value}, member.feature, member.allowlist);
            EXPECT_EQ(again.m_dropped, "");
            EXPECT_EQ(again.m_value, value);
        }
    }
}

// The imposed member is written canonically like the site's; one that does not read as a single
// member is the caller's fault and yields no value, so that the caller leaves the response alone.
TEST(KyrWebPolicy, ImposedMemberIsWrittenCanonicallyOrRefused)
{
    const std::string refused = "the imposed member does not parse";
    const struct {
        std::string feature, allowlist, value, dropped;
    } cases[] = {
        {"geolocation", R"(( self  "https://a.example" ))", R"(a=1, camera=(), b, geolocation=(self "https://a.example"))", ""},
        {"a", "?1;p", "geolocation=*, camera=(), b, a;p", ""},
        {"Geolocation", "(self)", "", refused},
        {"geolocation", "(self", "", refused},
        {"geolocation", "", "", refused},
        {"geolocation", " (self)", "", refused},
        {"geolocation", "(self), camera=()", "", refused},
        {"geolocation=(self), camera", "()", "", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feature + "=" + c.allowlist);
        const SKyrWebPolicyHeader header = KyrWebImposePolicy({"geolocation=*, a=1, camera=()", "b"}, c.feature, c.allowlist);
        EXPECT_EQ(header.m_dropped, c.dropped);
        EXPECT_EQ(header.m_value, c.value);
    }
}
