#include <gtest/gtest.h>

#include "Utils/CKyrStrConversion.h"
#include "Utils/KyrSafeFormat.h"

namespace {

TEST(KyrSafeFormatTest, ReplacesOnlyTheKnownFormsAndCopiesTheRest)
{
    struct SCase
    {
        const wchar_t* format;
        std::vector<std::wstring> texts;
        std::vector<int64_t> integers;
        const wchar_t* expected;
    };
    const SCase cases[] = {
        {L"Close %s first.", {L"Share.exe"}, {}, L"Close Share.exe first."},
        {L"%ls and %s", {L"a", L"b"}, {}, L"a and b"},
        {L"%d%%, %i left", {}, {41, -3}, L"41%, -3 left"},
        {L"%d of %d", {}, {9223372036854775807LL}, L"9223372036854775807 of %d"},
        // A translation with more conversions than the program passes: shown as written.
        {L"%d%s%s", {L"names"}, {}, L"%dnames%s"},
        {L"%s", {}, {}, L"%s"},
        // Widths, flags, other letters and lengths are not read.
        {L"%5s|%-3d|%x|%S|%lld|%.2f|%ls", {L"t"}, {7}, L"%5s|%-3d|%x|%S|%lld|%.2f|t"},
        {L"100%", {}, {}, L"100%"},
        {L"%%s %s", {L"x"}, {}, L"%s x"},
        {L"", {L"unused"}, {1}, L""},
        // An argument holding a conversion is text, not a format.
        {L"[%s] %s", {L"%s%d", L"2"}, {}, L"[%s%d] 2"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.format));
        EXPECT_EQ(KyrSafeFormat(std::wstring(c.format), c.texts, c.integers), c.expected);
    }
    EXPECT_EQ(KyrSafeFormat(std::string("%s: %i%%"), {"Port"}, {39000}), "Port: 39000%");
}

TEST(KyrSafeFormatTest, LongTextsAreNotCut)
{
    const std::wstring names(100000, L'n');
    const std::wstring out = KyrSafeFormat(L"<%s>", {names});
    EXPECT_EQ(out.size(), names.size() + 2);
    EXPECT_EQ(out.back(), L'>');
}

} // namespace
