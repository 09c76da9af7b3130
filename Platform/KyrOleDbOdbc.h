#pragma once
// The connection text the unixODBC provider hands to SQLDriverConnect: the driver part first (the
// provider string, "Driver={FreeTDS};ClientCharset=UTF-8" when empty), then the server (the data
// source unchanged: FreeTDS takes "host,port"), the database, and either Trusted_Connection=Yes or
// the user and password. The password is always in braces with '}' doubled, so that ';', '%' and
// '+' reach the server as they stand; other values only when they hold ';', '{', '}', '=' or
// surrounding blanks (psqlODBC keeps the braces of any value but the password).

#include <string>

extern const char* const KYR_ODBC_DEFAULT_PROVIDER;

std::string KyrOdbcConnectionText(const std::wstring& provider, const std::wstring& dataSource,
                                  const std::wstring& catalog, bool integrated, const std::wstring& userId,
                                  const std::wstring& password);
// The login and statement time-out in seconds of a command timeout (property 34): the command
// timeout, or KYR_ODBC_DEFAULT_TIMEOUT_SECONDS when it is 0 or less, so that no wait of the
// driver is without end.
constexpr long KYR_ODBC_DEFAULT_TIMEOUT_SECONDS = 15;
long KyrOdbcTimeout(long commandTimeout);
