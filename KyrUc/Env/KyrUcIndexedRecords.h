#pragma once
// The lists of the launcher's settings file (the sections "languages" and "barriers") are records
// named "0", "1", "2", ...; gaps in the numbering are allowed. KyrUcIndexedRecords gives the
// indices of the records that are so named (plain decimal, no sign or leading zero) and hold at
// least one value, in increasing order: records with other names or without values are passed
// over, so reading a list always ends. The section must be an XML settings object (the only kind
// that can list its names); any other gives an empty list. Any thread.

#include <vector>

struct IKyrSettings;

std::vector<int> KyrUcIndexedRecords(IKyrSettings& section);
