#pragma once
// TKyrDbId: the id of a database row as it travels between the database and the rest of the system;
// -1 stands for no id. A plain value.

#include <cstdint>

typedef int64_t TKyrDbId;
