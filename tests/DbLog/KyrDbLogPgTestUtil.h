#pragma once
// Helpers of the logging-database tests: the network log's settings for the test's database, and
// the rows of "RouterNode" and "Account" with their place in the shared insert order.

#include <map>
#include <string>
#include <vector>

#include "Utils/CKyrDbOledb.h"
#include "tests/Support/CKyrTestPostgres.h"

// Switches database logging on in the test environment's settings, with that many workers, one
// connection attempt without pause and two query attempts; provider empty: the cluster's.
void KyrTestSetDbLogSettings(CKyrTestPostgres& pg, const std::string& database, const char* threads,
                             const std::string& provider = std::string());

struct SKyrDbLogNodeRow
{
    int64_t m_id = -1;
    int m_dns = 0;
    int64_t m_type = 0;
    std::string m_ip;
    int64_t m_accountId = -1; // -1: NULL
    int64_t m_order = 0;
};

// The "RouterNode" rows by id.
std::vector<SKyrDbLogNodeRow> KyrTestReadNodeRows(CKyrDbProxy& proxy);
// Account id -> its place in the insert order.
std::map<int64_t, int64_t> KyrTestReadAccountOrder(CKyrDbProxy& proxy);
