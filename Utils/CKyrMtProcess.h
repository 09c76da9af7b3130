#pragma once
// CKyrMtProcess: another process that this one started (from a command line, or with the shell's
// "open") or opened by id to watch it, plus static helpers about the running program (its file,
// folder and name, the current folder) and its end. The object ends the process it stands for only
// when told to (Kill); its handle keeps the exit code of a started process until the last reference
// goes.
// Reference counted; its fields are set by the constructor only, so any thread may poll it.

#include <string>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrOwnedProgram;

class CKyrMtProcess : public CKyrRefTarget
{
public:
    // Starts the command line: its first token is the program, the rest its arguments, split by
    // the Windows quoting rules, so the child's own parser sees what the caller meant. An empty
    // folder starts the child in the caller's folder.
    CKyrMtProcess(const std::wstring& commandLine, const std::wstring& currentDirectory);
    // Starts the program file that program holds open, with the command line's arguments (its first
    // token stays the child's argv[0] but names nothing that is looked up): what runs is that file.
    CKyrMtProcess(const CKyrOwnedProgram& program, const std::wstring& commandLine, const std::wstring& currentDirectory);
    // The shell's "open": an executable file is started with the parameters in the folder (its id
    // and exit code are kept); a document or link goes to the desktop's opener.
    CKyrMtProcess(const std::wstring& file, const std::wstring& parameters, const std::wstring& directory);
    // Opens a running process to watch it; a failure is logged and kept only with logErrors. access
    // is accepted for the callers' sake: every opened process can be waited for.
    CKyrMtProcess(DWORD processId, DWORD access, bool logErrors);
    ~CKyrMtProcess() override;
    CKyrMtProcess(const CKyrMtProcess&) = delete;
    CKyrMtProcess& operator=(const CKyrMtProcess&) = delete;

    // Never blocks; false for a process that ended or was never started or opened.
    bool IsRunning();
    // Ends the process at once (a process that has ended stays so); false (logged) when the system
    // refuses.
    bool Kill();
    // STILL_ACTIVE (259) while it runs; 0 after logging when the code cannot be read.
    DWORD GetExitCode();
    std::wstring GetProcessModuleName();

    DWORD GetLastError() const { return m_lastError; }
    DWORD GetProcessId() const { return m_processId; }
    // Waitable: signalled when the process has ended. Null when it was not started or opened.
    HANDLE GetHandle() const { return m_process; }

    static std::wstring GetCurrentDir();
    // Changes the current folder of the whole process.
    static bool SetCurrentDir(const std::wstring& path);
    static std::string GetModuleNameA();
    static std::wstring GetModuleNameW();
    // The program's folder, ending with a separator.
    static std::string GetModuleDirA();
    static std::wstring GetModuleDirW();
    // The program's file name without its extension.
    static std::wstring GetModuleBaseNameW();
    // This build is a native 64-bit program: never a 32-bit one under emulation.
    static bool IsWow64();
    // Ends this process at once with exit code 1.
    static bool TerminateCurrent();

private:
    void Started(HANDLE process);

    // Set by the constructor.
    DWORD m_processId = 0;
    HANDLE m_process = nullptr;
    bool m_logErrors = true;
    DWORD m_lastError = 0;
};
