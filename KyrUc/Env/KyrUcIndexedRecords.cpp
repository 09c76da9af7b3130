/*
 * Turns the record names of a settings section into a sorted list of numbers.
 */
#include "KyrUc/Env/KyrUcIndexedRecords.h"

#include <algorithm>
#include <string>

#include "Utils/CKyrXmlSettings.h"

namespace {

// The index a record name stands for, or -1.
int IndexOf(const std::string& name)
{
    // At most nine digits always fit an int, so stoi cannot throw: "999999999" is accepted, while
    // "1234567890", "07" and "+1" give -1.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos ||
        (name.size() > 1 && name[0] == '0'))
        return -1;
    return std::stoi(name);
}

} // namespace

std::vector<int> KyrUcIndexedRecords(IKyrSettings& section)
{
    std::vector<int> indices;
    auto* xml = dynamic_cast<CKyrXmlSettings*>(&section);
    if (xml == nullptr)
        return indices;
    for (const std::string& name : xml->GetRecordNames()) {
        int index = IndexOf(name);
        if (index >= 0 && section.GetValuesCount(name) > 0)
            indices.push_back(index);
    }
    // Sorted as numbers, so 10 follows 2.
    std::sort(indices.begin(), indices.end());
    return indices;
}
