#pragma once
// KYR_FUNCTION: the enclosing function's qualified name ("CKyrClass::Method") as a narrow string
// with static storage, for lock-monitor reports and stack-trace check-points.

#include <cstddef>
#include <string_view>

namespace kyr_detail {

// Cuts "ret Ns::Class::Method(args) const" down to "Ns::Class::Method".
template <size_t N> struct SQualifiedName
{
    char text[N] = {};
    constexpr explicit SQualifiedName(const char (&pretty)[N])
    {
        std::string_view s(pretty, N - 1);
        size_t paren = s.find('(');
        if (paren == std::string_view::npos)
            paren = s.size();
        size_t start = 0;
        int depth = 0;
        for (size_t i = 0; i < paren; ++i) {
            char c = s[i];
            if (c == '<')
                ++depth;
            else if (c == '>')
                --depth;
            else if (c == ' ' && depth == 0)
                start = i + 1;
        }
        size_t out = 0;
        constexpr std::string_view kAnonymous = "{anonymous}::";
        for (size_t i = start; i < paren && out + 1 < N; ++i) {
            if (s.substr(i, kAnonymous.size()) == kAnonymous) {
                i += kAnonymous.size() - 1;
                continue;
            }
            text[out++] = s[i];
        }
        text[out] = '\0';
    }
};

} // namespace kyr_detail

// A statement expression keeps __PRETTY_FUNCTION__ naming the enclosing function (a lambda would
// name itself); g++ and clang++ both accept it.
#define KYR_FUNCTION                                                                                                   \
    __extension__({                                                                                                    \
        static constexpr ::kyr_detail::SQualifiedName kKyrFunctionName(__PRETTY_FUNCTION__);                           \
        static_cast<const char*>(kKyrFunctionName.text);                                                               \
    })
