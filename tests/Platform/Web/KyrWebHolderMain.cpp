// Starts the web engine's browser with one view, prints the browser's process id and waits until its
// standard input closes or it is killed. The browser test kills it to see the browser go too.

#include <cstdio>
#include <unistd.h>

#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/WebView.h"

int main()
{
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    KyrWeb::WebView* view = core.createWebView(320, 200);
    if (view == nullptr)
        return 1;
    printf("%d\n", core.BrowserPid());
    fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof(buffer)) > 0) {
    }
    view->destroy();
    return 0;
}
