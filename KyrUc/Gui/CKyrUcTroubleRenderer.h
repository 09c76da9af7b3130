#pragma once
// CKyrUcTroubleRenderer: the launcher's local trouble page (context kRendTrouble): a caption and a
// body chosen by a trouble kind, from the language tables, handed to the page's "SetContent" when its
// document is ready. SetError only stores the texts; the window shows the page through the pool.
// Shared through CKyrSmartPtr; GUI thread only.

#include <functional>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcTroubleRenderer : public CKyrUcHtmlRenderer
{
public:
    enum ETrouble : int {
        kTroubleNoConnection = 0,
        kTroubleServerError = 1,
        kTroubleBlocker = 2,
        kTroubleTorrent = 3,
    };
    // Categories of the blocking-software list the kinds 2 and 3 name.
    enum : int { KYR_BLOCKER_CATEGORY_TORRENT = 2, KYR_BLOCKER_CATEGORY_BLOCKER = 3 };
    // The link that ends the body of kinds 2 and 3: it calls orvaneLauncher.genericCallback(0).
    static const wchar_t* const CALLBACK_LINK;

    CKyrUcTroubleRenderer(const std::wstring& url, CKyrUcHtmlListener* listener);

    // Chooses caption and body for the kind; a kind outside 0..3 empties both.
    void SetError(int kind);

    void onDOMReady(KyrWeb::WebView* caller) override;

    std::wstring m_caption;
    std::wstring m_body; // may hold HTML
    // The running programs of a category of the blocking-software list, as one text; set by the
    // window to the environment's search. Unset: nothing detected.
    std::function<std::wstring(int category)> m_detectBlockers;

private:
    void SetTextsWithCallback(const char* captionKey, const char* bodyKey, int category);
};
