#pragma once
// printf-like formatting for texts that come from outside the program (language tables, settings
// records), where a translator's "%d" or an extra "%s" must not read arguments that were never
// passed. Only five forms are replaced: "%s" and "%ls" take the text arguments in order, "%d" and
// "%i" the integers in order, "%%" gives "%". Every other conversion (widths, flags, "%x", "%S",
// a lone "%" at the end) and a conversion whose arguments are used up is copied as written.
// The result grows as needed; no buffer limits it. Any thread.

#include <cstdint>
#include <string>
#include <vector>

std::wstring KyrSafeFormat(const std::wstring& format, const std::vector<std::wstring>& texts,
                           const std::vector<int64_t>& integers = {});
std::string KyrSafeFormat(const std::string& format, const std::vector<std::string>& texts,
                          const std::vector<int64_t>& integers = {});
