#pragma once
// CKyrUcOptionsDialog: the modal, skinned dialog in which the player picks the game's resolution,
// full screen and quality and the three peer-to-peer settings. It edits the fields of one
// CKyrUcOptions (the environment's, unless given) and stores them only on OK, which also saves the
// attributes file and the registry; Cancel, the close button and Escape store nothing.
//
// The main window keeps one as a member; each DoModal builds the window again and shows the
// current options. The list of resolutions outlives the openings and only grows. GUI thread only.

#include <string>
#include <vector>

#include "KyrUc/Env/CKyrUcOptions.h"
#include "KyrUc/Gui/CKyrUcButton.h"
#include "KyrUc/Gui/CKyrUcCheckBox.h"
#include "KyrUc/Gui/CKyrUcComboBox.h"
#include "KyrUc/Gui/CKyrUcEdit.h"
#include "KyrUc/Gui/CKyrUcFilm.h"
#include "KyrUc/Gui/CKyrUcListBox.h"
#include "KyrUc/Gui/CKyrUcMoveDialog.h"
#include "KyrUc/Gui/CKyrUcStatic.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUcOptionsDialog : public CKyrUcMoveDialog
{
public:
    enum : UINT { IDD = 202, BACKGROUND = 266 };
    enum : int {
        IDC_OK = 1040,
        IDC_CLOSE = 1041,
        IDC_CANCEL = 1050,
        IDC_TITLE = 1060,
        IDC_FULL_SCREEN = 1063,
        IDC_RESOLUTION = 1072,
        IDC_QUALITY = 1073,
        IDC_PREVIEW = 1074,
        IDC_RESOLUTION_LABEL = 1075,
        IDC_QUALITY_LABEL = 1076,
        IDC_P2P = 1078,
        IDC_P2P_INCOMING = 1079,
        IDC_PORT = 1080,
        IDC_PORT_LABEL = 1081,
    };
    static constexpr int QUALITY_COUNT = 5;

    struct SResolution
    {
        int m_width;
        int m_height;
        std::wstring m_text; // "1024 x 768"
    };

    // The environment's options and minimum resolution.
    explicit CKyrUcOptionsDialog(CWnd* parent);
    // Given options and minimum resolution (a host without the launcher's environment).
    CKyrUcOptionsDialog(CWnd* parent, CKyrSmartPtr<CKyrUcOptions> options, int minWidth, int minHeight);
    ~CKyrUcOptionsDialog() override;

    BOOL OnInitDialog() override;
    // Validates and stores every control's value, saves the options and ends with 6.
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // The port edit's text as a port: the whole text converted (saturating), then held to 1..65535.
    static int PortFromText(const std::wstring& text);
    // Quality list index <-> quality level: index 0 shows the highest level, 5.
    static int LevelFromIndex(int index) { return index == 0 ? 5 : index; }
    static int IndexFromLevel(int level) { return ((level % QUALITY_COUNT) + QUALITY_COUNT) % QUALITY_COUNT; }

    CKyrSmartPtr<CKyrUcOptions> m_options;
    int m_minWidth;
    int m_minHeight;
    std::vector<SResolution> m_resolutions; // sorted by width, then height
    std::wstring m_qualityNames[QUALITY_COUNT];
    HBRUSH m_portBrush = nullptr;

    CKyrUcStatic m_title;
    CKyrUcStatic m_resolutionLabel;
    CKyrUcComboBox m_resolution;
    CKyrUcStatic m_qualityLabel;
    CKyrUcListBox m_quality;
    CKyrUcFilm m_preview;
    CKyrUcCheckBox m_fullScreen;
    CKyrUcCheckBox m_p2p;
    CKyrUcCheckBox m_p2pIncoming;
    CKyrUcStatic m_portLabel;
    CKyrUcEdit m_port;
    CKyrUcButton m_ok;
    CKyrUcButton m_cancel;
    CKyrUcButton m_close;

protected:
    void SetupControls();
    void PlaceControls();
    void SetTexts();
    void EnumResolutions();
    void FillResolutions();
    void LoadValues();
    void CreatePortBrush();
    void OnQualityChanged();
    void OnCancelButton();
    DECLARE_MESSAGE_MAP()
};
