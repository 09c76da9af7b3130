/*
 * Converts between a Windows-style command line and a list of arguments, and reads a process's
 * arguments from /proc. The first argument follows rules of its own, without escapes, so both
 * directions treat it apart from the rest. KyrGetCommandLineW joins the two halves: it reads this
 * process's arguments and quotes them into one line, which KyrCommandLineToArgv can split again.
 */
#include "Platform/KyrCommandLine.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrProcess.h"
#include "Platform/KyrUnicode.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring ProgramPath()
{
    std::string path;
    return KyrGetModuleFileName(path) ? KyrUtf8ToWide(path.data(), path.size()) : std::wstring();
}

bool NeedsQuotes(const std::wstring& argument)
{
    // An empty argument needs quotes, or it would vanish between the blanks around it.
    return argument.empty() || argument.find_first_of(L" \t\"") != std::wstring::npos;
}

void AppendQuoted(std::wstring& out, const std::wstring& argument, bool alwaysQuote)
{
    // Without a quote in the argument backslashes stand for themselves, so C:\dir can go out
    // unchanged.
    if (!alwaysQuote && !NeedsQuotes(argument)) {
        out += argument;
        return;
    }
    out += L'"';
    // Backslashes are held back until the next character shows whether they need doubling. One
    // backslash before a quote comes out as three and the quote; before a letter it stays one.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes before a quote are doubled and the quote itself is escaped.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so that they do not escape it.
    out.append(backslashes * 2, L'\\');
    out += L'"';
}

} // namespace

std::vector<std::wstring> KyrCommandLineToArgv(const std::wstring& commandLine)
{
    std::vector<std::wstring> argv;
    const size_t n = commandLine.size();
    size_t i = 0;

    // The program path: no escapes, a quoted path ends at the next quote.
    std::wstring program;
    if (i < n && commandLine[i] == L'"') {
        ++i;
        while (i < n && commandLine[i] != L'"')
            program += commandLine[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && !IsBlank(commandLine[i]))
            program += commandLine[i++];
    }
    while (i < n && IsBlank(commandLine[i]))
        ++i;
    // Nothing but blanks, or nothing at all, yields the running program's own path. A line that
    // starts with a blank but holds more gets an empty first argument instead.
    if (commandLine.find_first_not_of(L" \t") == std::wstring::npos) {
        argv.push_back(ProgramPath());
        return argv;
    }
    argv.push_back(program);

    while (i < n) {
        std::wstring argument;
        bool inQuotes = false;
        size_t backslashes = 0;
        for (; i < n; ++i) {
            wchar_t c = commandLine[i];
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                // Each pair of backslashes before a quote gives one backslash, and an odd one left
                // over makes the quote literal. Three and a quote give \" as text; two and a quote
                // give one backslash and open or close the quoted part.
                argument.append(backslashes / 2, L'\\');
                bool literal = backslashes % 2 != 0;
                backslashes = 0;
                if (literal) {
                    argument += L'"';
                    continue;
                }
                // So "a""b c" gives a"b and then c, as the blank is no longer inside quotes.
                if (inQuotes && i + 1 < n && commandLine[i + 1] == L'"') {
                    // "" inside quotes: a literal quote, and the quoted part ends.
                    argument += L'"';
                    ++i;
                    inQuotes = false;
                    continue;
                }
                inQuotes = !inQuotes;
                continue;
            }
            // Before any other character backslashes are literal.
            argument.append(backslashes, L'\\');
            backslashes = 0;
            if (IsBlank(c) && !inQuotes)
                break;
            argument += c;
        }
        // Takes the backslashes that end the line; after a break at a blank the count is already
        // zero. A quoted part left open simply ends with the line.
        argument.append(backslashes, L'\\');
        argv.push_back(argument);
        while (i < n && IsBlank(commandLine[i]))
            ++i;
    }
    return argv;
}

std::wstring KyrArgvToCommandLine(const std::vector<std::wstring>& arguments)
{
    std::wstring out;
    for (size_t k = 0; k < arguments.size(); ++k) {
        if (k == 0) {
            const std::wstring& program = arguments[0];
            bool quote = program.empty() || program.find_first_of(L" \t") != std::wstring::npos;
            if (quote)
                out += L'"';
            for (wchar_t c : program) {
                // The program path has no escape for a quote, and one inside would end a quoted
                // path early, so quotes are dropped.
                if (c != L'"')
                    out += c;
            }
            if (quote)
                out += L'"';
            continue;
        }
        out += L' ';
        AppendQuoted(out, arguments[k], false);
    }
    return out;
}

std::wstring KyrQuoteArgument(const std::wstring& argument, bool alwaysQuote)
{
    std::wstring out;
    AppendQuoted(out, argument, alwaysQuote);
    return out;
}

bool KyrQuoteProgramPath(const std::wstring& path, std::wstring& token)
{
    const bool hasQuote = path.find(L'"') != std::wstring::npos;
    const bool hasBlank = path.find_first_of(L" \t") != std::wstring::npos;
    // A leading quote would be read as the opening one, and a path with both a quote and a blank
    // can be written neither bare nor quoted. token is left alone on refusal.
    if (path.empty() || path[0] == L'"' || (hasQuote && hasBlank))
        return false;
    token = hasBlank ? L"\"" + path + L"\"" : path;
    return true;
}

bool KyrGetProcessArguments(int pid, std::vector<std::string>& arguments)
{
    const std::string path = pid == 0 ? std::string("/proc/self/cmdline") : "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return false;
    }
    std::string raw;
    char buffer[4096];
    // Reads until the end is reported, so the list may be longer than the buffer and an argument
    // may span two reads.
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd);
            KyrSetLastErrorFromErrno(err);
            return false;
        }
        if (got == 0)
            break;
        raw.append(buffer, static_cast<size_t>(got));
    }
    close(fd);

    // Cleared only after the whole read succeeded, so a failure leaves the caller's list
    // unchanged.
    arguments.clear();
    size_t start = 0;
    // Each argument ends in a null: "a", null, null, "b", null gives a, an empty argument and b.
    // Empty data gives an empty list and still true.
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool KyrGetCommandLineW(std::wstring& commandLine)
{
    std::vector<std::string> raw;
    // The last error is already set by the call, and commandLine stays untouched.
    if (!KyrGetProcessArguments(0, raw))
        return false;
    std::vector<std::wstring> arguments;
    for (const std::string& argument : raw)
        arguments.push_back(KyrUtf8ToWide(argument));
    commandLine = KyrArgvToCommandLine(arguments);
    return true;
}
