#pragma once
// CKyrCmdLineInfo: splits the process's command line (Windows quoting rules, Platform/KyrCommandLine.h)
// into arguments, marks the switches (arguments that begin with '-'; the switch's name is the rest)
// and hands every argument after the program path to the virtual ParseArgument, which a subclass
// overrides. A switch that takes a value reads it with GetNextArgument and consumes it with
// SkipNextArgument. Nothing is ever rejected: unparsed arguments are only logged.
// Not reference-counted; used by one thread during start-up.

#include <string>
#include <vector>

class CKyrCmdLineInfo
{
public:
    // One argument: its text (without the '-' of a switch), whether it is a switch, whether it is
    // the last argument of the command line.
    class CArgument
    {
    public:
        std::wstring m_text;
        bool m_isSwitch = false;
        bool m_isLast = false;
    };

    // Splits the running process's command line.
    CKyrCmdLineInfo();
    // Splits the given command line (as the process would have received it).
    explicit CKyrCmdLineInfo(const std::wstring& commandLine);
    virtual ~CKyrCmdLineInfo() = default;

    // Calls ParseArgument for every argument after the program path, in order.
    void ParseCommandLine();
    // Called by ParseCommandLine; the default parses nothing and logs the argument.
    virtual void ParseArgument(const CArgument& argument);
    // A copy of the argument after the one being parsed; empty text and both flags false when the
    // current one is the last. Does not move on.
    CArgument GetNextArgument() const;
    // Moves past the next argument, so that ParseArgument does not see a value already consumed.
    void SkipNextArgument();

    const std::vector<CArgument>& GetArguments() const { return m_arguments; }

private:
    void Split(const std::vector<std::wstring>& argv);

    char m_switchChar = '-';
    std::vector<CArgument> m_arguments;
    size_t m_current = 0;
};
