// start: the launcher program. Its role (master, renderer child or restarted updater) comes from
// its command line; see CKyrUcWinApp. On a display (DISPLAY names an X server that opens) it shows
// its window; without one it runs in the terminal.

#include <cstdlib>
#include <memory>

#include "DbLog/CKyrDbLog.h"
#include "KyrUc/App/CKyrUcConsoleShell.h"
#include "KyrUc/App/CKyrUcWinApp.h"
#include "KyrUc/Gui/CKyrUcWindowShell.h"
#include "Platform/Gui/KyrGuiBackend.h"
#include "Platform/Gui/KyrGuiX11.h"
#include "Platform/KyrProcess.h"
#include "RpcArgs/CKyrRpcArgs.h"
#include "Utils/CKyrUnhandledException.h"

int main()
{
    // Peers, pages and the update's files share one table of descriptors: the launcher takes all the
    // system lets it have (its peer server keeps a reserve of them for the update's own files).
    int softLimit = 0;
    int hardLimit = 0;
    (void)KyrRaiseDescriptorLimit(softLimit, hardLimit);
    KyrInstallUnhandledExceptionHandlers();
    CKyrRpcArgs::RegisterAll();
    CKyrDbLog::RegisterAll();
    std::unique_ptr<IKyrUcShell> shell;
    const char* display = getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        if (std::shared_ptr<CKyrGuiX11Backend> screen = CKyrGuiX11Backend::Open(display)) {
            KyrGuiSetBackend(screen);
            shell = std::make_unique<CKyrUcWindowShell>();
        }
    }
    if (!shell)
        shell = std::make_unique<CKyrUcConsoleShell>();
    CKyrUcWinApp app(std::move(shell));
    return app.Run();
}
