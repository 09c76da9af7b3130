/*
 * Both public overloads run one template that walks the format from one percent sign to the next
 * and copies the plain text between them. Each conversion is first measured in full, then replaced
 * or copied. Texts and integers have separate counters, so "%d %s" takes the first of each.
 */
#include "Utils/KyrSafeFormat.h"

namespace {

bool IsIn(wchar_t c, const char* set)
{
    for (; *set != 0; ++set)
        if (c == static_cast<unsigned char>(*set))
            return true;
    return false;
}

template <class S>
S Format(const S& format, const std::vector<S>& texts, const std::vector<int64_t>& integers)
{
    S out;
    out.reserve(format.size());
    size_t nextText = 0, nextInteger = 0;
    size_t i = 0;
    while (i < format.size()) {
        size_t percent = format.find('%', i);
        if (percent == S::npos) {
            out.append(format, i, S::npos);
            break;
        }
        out.append(format, i, percent - i);
        // The extent of the conversion as printf would read it: flags, width, precision, length
        // modifiers, then one conversion character (if the text has one left).
        size_t end = percent + 1;
        // Measuring the flags too keeps an unsupported conversion in one piece: in "100% sure" the
        // space is a flag and 's' the conversion, so "% s" is copied as it stands and uses up no
        // text.
        while (end < format.size() && IsIn(format[end], "-+ #0"))
            ++end;
        while (end < format.size() && IsIn(format[end], "0123456789*."))
            ++end;
        while (end < format.size() && IsIn(format[end], "hlLqjztI"))
            ++end;
        if (end < format.size())
            ++end;
        const S spec = format.substr(percent, end - percent);
        // The length tests let only the bare forms through: "%5d" has three characters and falls
        // to the last branch.
        if (spec.size() == 2 && spec[1] == '%') {
            out += static_cast<typename S::value_type>('%');
        } else if ((spec.size() == 2 && spec[1] == 's') || (spec.size() == 3 && spec[1] == 'l' && spec[2] == 's')) {
            // Inserted text is not scanned again, so a '%' inside an argument stays literal.
            if (nextText < texts.size())
                out += texts[nextText++];
            else
                out += spec;
        } else if (spec.size() == 2 && (spec[1] == 'd' || spec[1] == 'i')) {
            if (nextInteger < integers.size()) {
                const std::string digits = std::to_string(integers[nextInteger++]);
                out.append(digits.begin(), digits.end());
            } else {
                out += spec;
            }
        } else {
            out += spec;
        }
        i = end;
    }
    return out;
}

} // namespace

std::wstring KyrSafeFormat(const std::wstring& format, const std::vector<std::wstring>& texts,
                           const std::vector<int64_t>& integers)
{
    return Format(format, texts, integers);
}

std::string KyrSafeFormat(const std::string& format, const std::vector<std::string>& texts,
                          const std::vector<int64_t>& integers)
{
    return Format(format, texts, integers);
}
