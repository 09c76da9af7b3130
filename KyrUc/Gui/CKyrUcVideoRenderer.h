#pragma once
// CKyrUcVideoRenderer: the launcher's video page (context kRendVideo). The page reports the video's
// duration, its events and its position through three callbacks; the launcher drives it with play,
// pause, volume and seek. Commands given before the page first reports its duration wait as pending
// flags and go out then, in the order play, pause, volume, seek. Give a command by setting its value
// and flag, then call FlushCommands. A duration of 0 or below is ignored; a position report reaches
// the listener as the position divided by the duration, held to 0..100. Shared through CKyrSmartPtr;
// GUI thread only.

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

class CKyrUcVideoRenderer : public CKyrUcHtmlRenderer
{
public:
    explicit CKyrUcVideoRenderer(CKyrUcHtmlListener* listener) : CKyrUcHtmlRenderer(kRendVideo, listener) {}

    void RegisterCallbacks(KyrWeb::WebView* view) override;
    void OnJsCallback(const std::wstring& callback, const KyrWeb::JSArguments& args, const KyrWeb::FrameInfo& frame) override;
    // Sends what is pending once the page is ready; nothing before.
    void FlushCommands();

    void PlayVideo();
    void PauseVideo();
    void SetVolume();
    void SeekTo();

    int m_duration = 0;         // the page's unit; above 0 once reported
    double m_volume = 0.0;      // 0.0 to 1.0
    double m_seekPosition = 0.0;
    bool m_pageReady = false;   // set by the first duration report, never cleared
    bool m_playPending = false;
    bool m_pausePending = false;
    bool m_volumePending = false;
    bool m_seekPending = false;

private:
    void ProcessVideoDuration(const KyrWeb::JSArguments& args);
    void ProcessVideoEvent();
    void ProcessVideoPosition(const KyrWeb::JSArguments& args);
    void CallPage(const wchar_t* function, const KyrWeb::JSArguments& args, bool& pending);
};
