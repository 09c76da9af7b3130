#pragma once
// Command lines held as one string, split and joined by the Windows quoting rules, so that a
// command line built by one process reaches the other's parser as the same arguments. Used by the
// command-line parser of the program and by the process layer that starts children.
// Pure functions except KyrGetCommandLineW and KyrGetProcessArguments, which read a running
// process's arguments; any thread may call them.

#include <string>
#include <vector>

// Splits a command line as the system's CommandLineToArgvW does:
// - the first argument (the program path) ends at the first blank or tab, or, when it begins with
//   a quote, at the next quote; backslashes are not special in it;
// - in the other arguments blanks and tabs separate arguments outside quotes; 2n backslashes before
//   a quote give n backslashes and the quote opens or closes a quoted part; 2n+1 backslashes before
//   a quote give n backslashes and a literal quote; backslashes not before a quote stay as they are;
//   inside a quoted part, two quotes in a row give one literal quote and end the quoted part;
// - an empty or blank command line gives one argument: this program's path.
std::vector<std::wstring> KyrCommandLineToArgv(const std::wstring& commandLine);

// Joins arguments into one command line that KyrCommandLineToArgv splits back into the same
// arguments. The program path is quoted when it holds a blank or tab (it cannot carry a quote).
std::wstring KyrArgvToCommandLine(const std::vector<std::wstring>& arguments);

// One argument (not the program path) as KyrArgvToCommandLine writes it: as it stands when it needs
// no quotes, else inside quotes with its quotes and the backslashes before them escaped. alwaysQuote
// quotes it in any case.
std::wstring KyrQuoteArgument(const std::wstring& argument, bool alwaysQuote);

// The program path as the first token of a command line that KyrCommandLineToArgv reads back
// unchanged: inside quotes when it holds a blank or tab, else as it stands. The program path knows
// no escapes, so a path that holds a quote and a blank or tab, begins with a quote or is empty
// cannot be written: false then.
[[nodiscard]] bool KyrQuoteProgramPath(const std::wstring& path, std::wstring& token);

// The running process's command line, as joined above from its arguments; false (last error set)
// when the arguments cannot be read.
bool KyrGetCommandLineW(std::wstring& commandLine);

// The arguments of a running process (pid 0: this one) as it received them, program path first;
// false (last error set) when they cannot be read, as when the process is gone.
bool KyrGetProcessArguments(int pid, std::vector<std::string>& arguments);
