// The dialog logic on the off-screen display with the recording web engine and the engine's test
// parts: the transitions by state and event, the messages they show, the login page's replies and
// the way back to the login page.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdNodeGm.h"
#include "KyrUc/Client/CKyrUpdNodeUs.h"
#include "KyrUc/Gui/CKyrUcDialog.h"
#include "Platform/Gui/KyrGuiOffscreen.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/KyrUcDialogTestEnv.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

typedef CKyrUpdClientEngine E;
typedef CKyrUcNetEvent N;
// The timer's id and not its period, which is 50 ms. WindowProc takes each WM_TIMER with this id
// for itself, so the dialog must not use the same id for a timer of its own.
constexpr UINT_PTR STEP_TIMER = 500;

// The window that runs one test step from its timer once the window is up, records the message
// boxes instead of showing them and ends after the step.
class CLogicDialog : public CKyrUcDialog
{
public:
    using CKyrUcDialog::CKyrUcDialog;
    // Must be set before DoModal, because the timer calls it without a check and an empty
    // std::function throws. It runs inside the dialog's modal loop, with the window and its
    // controls in place.
    std::function<void()> step;
    std::vector<std::wstring> messages;
    std::vector<int> stateEntries;

    BOOL OnInitDialog() override
    {
        // The timer is started after the base class has finished, so the step finds a dialog that
        // is fully set up.
        BOOL result = CKyrUcDialog::OnInitDialog();
        SetTimer(STEP_TIMER, 50, nullptr);
        return result;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_TIMER && wParam == STEP_TIMER) {
            // The timer is stopped before the step, which may dispatch messages itself. A timer
            // still running could enter the step a second time.
            KillTimer(wParam);
            step();
            // Moving to EXITTING is what lets DoModal return. It is left out when the step has
            // closed the window or reached that state by itself. Since the state is EXITTING
            // afterwards, tests have to copy the state they check inside their step.
            if (m_hWnd != nullptr && GetState() != EXITTING)
                SetState(EXITTING);
            return 0;
        }
        return CKyrUcDialog::WindowProc(message, wParam, lParam);
    }
    int ShowMessage(const std::wstring& text) override
    {
        // A real box would block the step until someone clicked. The text is kept for the test to
        // compare, and the call returns 6, the value of IDYES, at once.
        messages.push_back(text);
        return 6;
    }
    using CKyrUcDialog::OnNetEvent;
};

struct SRow
{
    const char* name;
    int from;
    // A function and not an event, since each row's event is made only when its step runs and is
    // owned by that step.
    std::function<std::unique_ptr<CKyrUcNetEvent>()> event;
    int to;
    const wchar_t* message; // null: no message box
    bool connected = false;  // the engine's server socket was up
    // Text of the assertion that the row must raise exactly once; null when the test checks for
    // none.
    const char* assertText = nullptr;
};

std::unique_ptr<CKyrUcNetEvent> Refused(int status)
{
    // The address differs on purpose from the session's us.test:7000, so a test can tell which one
    // the dialog used. Status 3 names the session's server in its message, while status 5 starts
    // the low-level update at other.test:7100.
    return N::LoginFailed(status, "other.test", 7100, {5, 6});
}
// An event with only its kind set. The table uses kind 7 for the rows that test how a state treats
// an event it has no case for.
std::unique_ptr<CKyrUcNetEvent> Kind(int kind) { return std::make_unique<CKyrUcNetEvent>(kind); }
std::unique_ptr<CKyrUcNetEvent> Error(int code) { return N::UpdateError(code); }

class CKyrUcDialogLogicTest : public testing::Test
{
protected:
    // The table leaves some keys out, and for these the dialog shows "Message not found: " and the
    // key. The rows for refusals 1, 2, 4 and 7 expect exactly that, so adding those keys here
    // would break them.
    CKyrUcDialogLogicTest()
        : m_lang({{1033, "en", "English"}},
                 {{"ERR_FMT_US_SVC_UNAVAILABLE", "Service at %s:%d unavailable"},
                  {"ERR_FMT_CONN_FAILED_US", "No connection to %s:%d"},
                  {"ERR_FMT_HELLO_FAILED_US", "No answer from %s:%i"},
                  {"ERR_FMT_US_DISCONNECTED", "Lost %s"},
                  {"ERR_FMT_US_DISCONNECTED_PROT", "Protocol %s"},
                  {"ERR_UPD_FILE", "File"},
                  {"ERR_UPD_NETWORK", "Network"},
                  {"ERR_UPD_UNKNOWN", "Unknown"},
                  {"ERR_UPD_3D_PARTY", "Components"},
                  {"ERR_INTERNAL_ERROR", "Internal"},
                  {"INFO_IDLE_US_DISCONNECTED", "Idle"},
                  {"STRING_CHECKING", "Checking"},
                  {"STRING_PREPARING", "Preparing"},
                  {"STRING_UPDATING", "Updating"}})
    {
    }
    void SetUp() override
    {
        // The off-screen display is given a function that moves the test clock, so time passes for
        // the dialog's timers without real waiting.
        m_display = std::make_shared<CKyrGuiOffscreenBackend>(1024, 768, [](double seconds) { KyrTestEnv().AdvanceTime(seconds); });
        KyrGuiSetBackend(m_display);
        AfxSetResourceHandle(nullptr);
        KyrUcPrepareDialogEnv(m_env);
    }
    void TearDown() override
    {
        AfxSetResourceHandle(nullptr);
        KyrGuiSetBackend(nullptr);
    }
    // A window with the session of a logged-in player; the test keeps the engine's doubles.
    std::unique_ptr<CLogicDialog> MakeDialog()
    {
        SKyrUcSessionInfo session;
        session.m_sessionId = 42;
        session.m_usHost = "us.test";
        session.m_usPort = 7000;
        auto parts = std::make_unique<KyrUpdTest::CFakeParts>();
        // The pointer is taken before the parts are moved into the dialog, which owns them from
        // then on. It is valid only as long as that dialog lives, and the next call of MakeDialog
        // replaces it.
        m_fakes = parts.get();
        return std::make_unique<CLogicDialog>(session, &m_env, std::move(parts));
    }

    CKyrUcTestInstall m_install;
    std::shared_ptr<CKyrGuiOffscreenBackend> m_display;
    CKyrTestWebCore m_core;
    CKyrTestGuiLang m_lang;
    CKyrTestHtmlEnv m_htmlEnv;
    CKyrUcEnv m_env;
    KyrUpdTest::CFakeParts* m_fakes = nullptr;
};

TEST_F(CKyrUcDialogLogicTest, EventsMoveTheStateAndShowTheirMessages)
{
    typedef CKyrUcDialog D;
    // Each row gives the starting state, the event, the state afterwards and the message. A null
    // message means that no box may appear, while any string, however short, stands for exactly
    // one box with that text.
    const SRow rows[] = {
        {"refused 1", D::LOGGING_IN, [] { return Refused(1); }, D::GET_CREDENTIALS, L"Message not found: ERR_FMT_INV_CREDENTIALS"},
        {"refused 2", D::LOGGING_IN, [] { return Refused(2); }, D::GET_CREDENTIALS, L"Message not found: ERR_FMT_LOGIN_LIMIT_EXCEEDED"},
        {"refused 3", D::LOGGING_IN, [] { return Refused(3); }, D::GET_CREDENTIALS, L"Service at us.test:7000 unavailable"},
        {"refused 4", D::LOGGING_IN, [] { return Refused(4); }, D::GET_CREDENTIALS, L"Message not found: ERR_FMT_UNSUPPORTED_VERSION"},
        {"refused 5", D::LOGGING_IN, [] { return Refused(5); }, D::LOW_LEVEL_UPDATE, nullptr},
        {"refused 6", D::LOGGING_IN, [] { return Refused(6); }, D::LOGGING_IN, nullptr},
        {"refused 7", D::LOGGING_IN, [] { return Refused(7); }, D::GET_CREDENTIALS, L"Message not found: ERR_FMT_LS_ACCOUNT_NOT_ACTIVATED"},
        {"refused 9", D::LOGGING_IN, [] { return Refused(9); }, D::GET_CREDENTIALS, L""},
        {"accepted", D::LOGGING_IN, [] { return N::LoginSucceeded(43, {1}, {2}, "us.test", 7000, {}, 0); }, D::UPDATING, nullptr},
        {"progress while logging in", D::LOGGING_IN, [] { return N::Progress(5, 1, 2); }, D::GET_CREDENTIALS, L"", false, "false"},
        {"low-level timeout", D::LOW_LEVEL_UPDATE, [] { return Error(E::CONNECTION_TIMEOUT); }, D::GET_CREDENTIALS, L"No connection to us.test:7000"},
        {"low-level file error", D::LOW_LEVEL_UPDATE, [] { return Error(E::FILE_ERROR); }, D::GET_CREDENTIALS, L""},
        {"low-level other", D::LOW_LEVEL_UPDATE, [] { return Kind(7); }, D::GET_CREDENTIALS, L"", false, "false"},
        {"progress", D::UPDATING, [] { return N::Progress(5, 10, 100); }, D::UPDATING, nullptr},
        {"finished", D::UPDATING, [] { return Kind(N::kEvtUpdateFinished); }, D::UPDATED, nullptr},
        {"timeout, link never up", D::UPDATING, [] { return Error(E::CONNECTION_TIMEOUT); }, D::GET_CREDENTIALS, L"No connection to us.test:7000"},
        {"timeout, link was up", D::UPDATING, [] { return Error(E::CONNECTION_TIMEOUT); }, D::GET_CREDENTIALS, L"No answer from us.test:7000", true},
        {"file error", D::UPDATING, [] { return Error(E::FILE_ERROR); }, D::GET_CREDENTIALS, L"File"},
        {"install error", D::UPDATING, [] { return Error(E::INSTALL_UPDATES_ERROR); }, D::GET_CREDENTIALS, L"Components"},
        {"cancelled", D::UPDATING, [] { return Error(E::CANCELLED); }, D::GET_CREDENTIALS, L"Unknown"},
        {"lost link while updating", D::UPDATING, [] { return N::ConnectionError(1); }, D::GET_CREDENTIALS, L"", false, "false"},
        {"idle link lost", D::UPDATED, [] { return N::ConnectionError(1); }, D::GET_CREDENTIALS, L"Idle"},
        {"idle other", D::UPDATED, [] { return Kind(7); }, D::GET_CREDENTIALS, nullptr},
        {"servers, empty host", D::GETTING_SERVERS, [] { return N::Servers("rc", 1, "", 2, "cs", 3, 0, ""); }, D::GET_CREDENTIALS, L"Service at us.test:7000 unavailable"},
        {"servers, link lost", D::GETTING_SERVERS, [] { return N::ConnectionError(1); }, D::GET_CREDENTIALS, L"Lost us.test"},
        {"servers, other", D::GETTING_SERVERS, [] { return Kind(7); }, D::GET_CREDENTIALS, L"Unknown"},
        {"cancel, progress", D::CANCEL, [] { return N::Progress(9, 1, 2); }, D::CANCEL, nullptr},
        {"cancel, other", D::CANCEL, [] { return Kind(7); }, D::EXITTING, nullptr},
        {"credentials ignore", D::GET_CREDENTIALS, [] { return Kind(7); }, D::GET_CREDENTIALS, nullptr},
    };
    // Each row gets a fresh dialog and fresh engine doubles, so no row sees what the one before
    // has started or recorded.
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        auto dialog = MakeDialog();
        // Decides which message a timeout gives while updating. If the link was never up, the text
        // is "No connection to us.test:7000"; if it was up and the server stayed silent, it is "No
        // answer from us.test:7000".
        m_fakes->m_container->m_serverSocketConnected = row.connected;
        int reached = -1;
        dialog->step = [&] {
            // The state is written directly, without SetState, so that the work done on entering a
            // state does not run. Only the event's own effect is tested.
            dialog->m_state = row.from;
            std::unique_ptr<CKyrUcNetEvent> event = row.event();
            // OnNetEvent gets a plain pointer. The event stays owned by the step and is freed when
            // the step ends.
            dialog->OnNetEvent(event.get());
            reached = dialog->GetState();
        };
        dialog->DoModal();
        EXPECT_EQ(reached, row.to);
        if (row.message == nullptr) {
            EXPECT_TRUE(dialog->messages.empty());
        } else {
            EXPECT_EQ(dialog->messages, std::vector<std::wstring>{row.message});
        }
        // The engine must have taken its server from the refusal, other.test:7100, and not from
        // the session it was made with.
        if (row.to == CKyrUcDialog::LOW_LEVEL_UPDATE) {
            EXPECT_EQ(dialog->m_engine->GetParams().m_usCfg.m_iLoginType, 2);
            EXPECT_EQ(dialog->m_engine->GetParams().m_usCfg.m_strAddress, "other.test");
            EXPECT_EQ(dialog->m_engine->GetParams().m_usCfg.m_iPort, 7100);
        }
        // The check on the starting state leaves out the plain progress row, which stays in
        // UPDATING without starting anything. The session id must be 43 from the login event, not
        // the 42 that MakeDialog put into the session.
        if (row.to == CKyrUcDialog::UPDATING && row.from == CKyrUcDialog::LOGGING_IN) {
            const SKyrUpdClientEngineParams& params = dialog->m_engine->GetParams();
            EXPECT_EQ(params.m_usCfg.m_iLoginType, 3);
            EXPECT_EQ(params.m_usCfg.m_iSessionId, 43);
            EXPECT_EQ(params.m_updaterAppId, 4);
            EXPECT_EQ(params.m_appIds, std::vector<int>{3});
            EXPECT_TRUE(params.m_reconnectOnDisconnect);
        }
        if (row.assertText != nullptr) {
            EXPECT_EQ(KyrTestEnv().ExpectKyrAssert(row.assertText), 1);
        }
        // The log is shared by all rows, so it is emptied before the next one counts lines in it.
        KyrTestEnv().Capture().Clear();
        // The result is not compared, so a row passes whether or not this assertion came up.
        KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
    }
}

// The window shows what failed where the terminal prints it: the installer's cause under the
// message of its error.
TEST_F(CKyrUcDialogLogicTest, TheInstallersCauseIsShownUnderItsMessage)
{
    auto dialog = MakeDialog();
    dialog->step = [&] {
        dialog->m_state = CKyrUcDialog::UPDATING;
        // The event carries only the error code. The cause is left with the engine, and the dialog
        // has to fetch it from there to put it on a second line under "Components".
        dialog->m_engine->SetErrorIsDetected(E::INSTALL_UPDATES_ERROR, "KyrUcAdm finished with code 5.");
        std::unique_ptr<CKyrUcNetEvent> event = Error(E::INSTALL_UPDATES_ERROR);
        dialog->OnNetEvent(event.get());
    };
    dialog->DoModal();
    EXPECT_EQ(dialog->messages, std::vector<std::wstring>{L"Components\nKyrUcAdm finished with code 5."});
    KyrTestEnv().Capture().Clear();
    KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
}

TEST_F(CKyrUcDialogLogicTest, AFailedStartOfTheUpdateEndsTheProgramAfterAMessage)
{
    auto dialog = MakeDialog();
    // The storage double belongs to the dialog just made, so its result is set after MakeDialog
    // and before the step runs.
    m_fakes->m_storage->m_initResult = false;
    int reached = -1;
    dialog->step = [&] {
        dialog->m_state = CKyrUcDialog::LOGGING_IN;
        // SetState is used here and not a direct write, because entering UPDATING is what starts
        // the engine. The start fails inside this call, so the state read on the next line is
        // already EXITTING.
        dialog->SetState(CKyrUcDialog::UPDATING);
        reached = dialog->GetState();
    };
    dialog->DoModal();
    EXPECT_EQ(reached, CKyrUcDialog::EXITTING);
    // "Internal" is the text of ERR_INTERNAL_ERROR in the fixture's table. Exactly one box is
    // expected.
    EXPECT_EQ(dialog->messages, std::vector<std::wstring>{L"Internal"});
}

TEST_F(CKyrUcDialogLogicTest, SettingTheCurrentStateDoesNothingAndEnterPlaysOnlyWhenUpdated)
{
    auto dialog = MakeDialog();
    dialog->step = [&] {
        // The first call only makes sure of the state. The log is then cleared, so that the count
        // below covers nothing but the second call, which must return without logging a change.
        dialog->SetState(CKyrUcDialog::GET_CREDENTIALS);
        KyrTestEnv().Capture().Clear();
        dialog->SetState(CKyrUcDialog::GET_CREDENTIALS);
        EXPECT_EQ(KyrTestEnv().Capture().Count("SetState"), 0);
        // Enter in another state leaves it; in UPDATED it asks for the servers (which, without an
        // update server here, cannot be asked for: back to UPDATED with the message).
        dialog->SendMessage(WM_CHAR, 13, 0);
        EXPECT_EQ(dialog->GetState(), CKyrUcDialog::GET_CREDENTIALS);
        // The handler of the Play button leaves a line in the log, so a count of 0 shows that it
        // was not even called.
        EXPECT_EQ(KyrTestEnv().Capture().Count("BtnPlay"), 0);
        dialog->m_state = CKyrUcDialog::UPDATED;
        dialog->SendMessage(WM_CHAR, 13, 0);
        // The dialog is back in UPDATED by now, so the state alone would not show that anything
        // happened. The logged change proves that Enter did start the request, and the single
        // message that it failed.
        EXPECT_EQ(KyrTestEnv().Capture().Count("SetState: UPDATED --> GETTING_SERVERS"), 1);
        EXPECT_EQ(dialog->messages.size(), 1u);
    };
    dialog->DoModal();
    KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
}

// Play when the game servers cannot be asked for: the update server's node is gone, no game-master
// server stands above it, or the request cannot be sent (real nodes whose router is gone, as after
// the connection's end). Back in UPDATED at once with Play enabled and the cause in the message box;
// no wait is left running. Fast-login mode, whose window otherwise never shows Play, shows it too.
TEST_F(CKyrUcDialogLogicTest, PlayThatCannotAskForTheServersIsBackAtOnceWithTheCause)
{
    struct SCase
    {
        const char* name;
        bool node;   // the update server's node lives
        // Needs node to be true as well, since the step attaches the parent through the node's own
        // pointer.
        bool parent; // with a game-master node above it
        const wchar_t* message;
    };
    const SCase cases[] = {
        {"node gone", false, false, L"The game servers cannot be asked for: the connection to the update server is gone."},
        {"no game-master server", true, false,
         L"The game servers cannot be asked for: no game-master server stands above the update server."},
        {"send fails", true, true, L"The game servers cannot be asked for: the request was not sent."},
    };
    for (const SCase& c : cases) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fast ? ", fast login" : ""));
            // Set before the dialog is made, so that it holds for the window's set-up as well as
            // for the click on Play.
            m_env.m_fastLoginMode = fast;
            auto dialog = MakeDialog();
            // The starting values are ones the test does not accept: -1 for the state, false for
            // the button and 1 for the timer. If the step stopped early, the checks after DoModal
            // would fail instead of passing by chance.
            int reached = -1;
            bool playShown = false;
            bool playEnabled = false;
            UINT_PTR timer = 1;
            dialog->step = [&] {
                // The nodes are held by the step and live until its end, so they are there during
                // OnBtnPlay. In the first case both stay null and the dialog finds no node.
                CKyrSmartPtr<CKyrUpdNodeUs> node;
                CKyrSmartPtr<CKyrUpdNodeGm> gm;
                if (c.node) {
                    node = new CKyrUpdNodeUs(nullptr, nullptr, dialog->m_engine.Get());
                    node->Bind();
                    node->OnInitialized();
                }
                if (c.parent) {
                    gm = new CKyrUpdNodeGm(nullptr, nullptr);
                    gm->Bind();
                    // A failure here leaves only the step. DoModal still returns, and reached
                    // stays at -1.
                    ASSERT_TRUE(node->SetParent(gm.Get()));
                }
                dialog->m_state = CKyrUcDialog::UPDATED;
                dialog->OnBtnPlay();
                reached = dialog->GetState();
                playShown = dialog->m_btnPlay.IsWindowVisible();
                playEnabled = dialog->m_btnPlay.IsWindowEnabled();
                timer = dialog->m_serversTimer;
            };
            dialog->DoModal();
            EXPECT_EQ(reached, CKyrUcDialog::UPDATED);
            EXPECT_EQ(dialog->messages, std::vector<std::wstring>{c.message});
            EXPECT_TRUE(playShown);
            EXPECT_TRUE(playEnabled);
            // 0 means that no timer is waiting for an answer. One left running would later act on
            // a request that was never sent.
            EXPECT_EQ(timer, 0u);
            // The cause must be in the log once as well as in the box. The log holds UTF-8, so the
            // wide text is converted before it is searched for.
            EXPECT_EQ(KyrTestEnv().Capture().Count(CKyrStrConversion::WideToUtf8(c.message)), 1);
            // Only the middle case raises the assertion: the node is there but has no parent. With
            // the node gone the parent is not looked for, and in the last case it is found.
            EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("nodeGm != NULL"), c.node && !c.parent ? 1 : 0);
            KyrTestEnv().Capture().Clear();
            KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
        }
    }
}

// In UPDATED no request for the game servers is open: an answer with them came after its wait was
// given up (or was never asked for). It starts no game and leaves nothing; a flood of them is one
// line and then a count.
TEST_F(CKyrUcDialogLogicTest, AnAnswerWithTheServersThatIsNotAwaitedIsIgnoredAndLoggedOnce)
{
    auto dialog = MakeDialog();
    int reached = -1;
    dialog->step = [&] {
        dialog->m_state = CKyrUcDialog::UPDATED;
        // 50 answers give one full log line for the first and a count of 49 for the others.
        for (int i = 0; i < 50; ++i) {
            std::unique_ptr<CKyrUcNetEvent> event = N::Servers("rc", 1, "ss", 2, "cs", 3, 0, "");
            dialog->OnNetEvent(event.get());
        }
        reached = dialog->GetState();
    };
    dialog->DoModal();
    EXPECT_EQ(reached, CKyrUcDialog::UPDATED);
    EXPECT_TRUE(dialog->messages.empty());
    EXPECT_EQ(KyrTestEnv().Capture().Count("An answer with the game servers came when none was awaited"), 1);
    // The count of the remaining answers is written when the dialog is destroyed, so it has to go
    // before the test looks for that line.
    dialog.reset();
    EXPECT_EQ(KyrTestEnv().Capture().Count("answers with the game servers that were not awaited from the game-master "
                                           "server: 49 more"),
              1);
    KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
}

TEST_F(CKyrUcDialogLogicTest, LoginRepliesAreLoggedWithoutSecretsAndBadOnesAreRefused)
{
    struct SReply
    {
        const char* name;
        std::string text;
        int to;
        // Null for replies that are accepted and also for those that cannot be decoded. The checks
        // after DoModal tell these two apart by the state the row expects.
        const char* refusal = nullptr; // the line that refuses it
    };
    auto hex = [](const std::string& text) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        // The bytes are read as unsigned char because a negative char would give a negative index
        // into the digits. Each byte becomes two characters: '0' is 0x30 and gives "30", '&' gives
        // "26".
        for (unsigned char c : text) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    // "0&session&host&port&public key&IV&key&" with byte fields in hexadecimal, all of it in
    // hexadecimal once more.
    // A reply that would start an update without the update server's key is refused as incomplete,
    // as one that does not decode: no engine start; the window says why it refused it. A host that
    // fills the hand-over record's field is taken; one byte more is refused here, at the login, not
    // once the launcher's own update has been downloaded and cannot hand the session over.
    const SReply replies[] = {
        {"accepted", hex("0&77&us.test&7000&0A0B&0C0D&5EC7E7&"), CKyrUcDialog::UPDATING},
        {"served elsewhere", hex("5&0&other.test&7100&0A0B&&&"), CKyrUcDialog::LOW_LEVEL_UPDATE},
        {"not hexadecimal", "zz&77&", CKyrUcDialog::GET_CREDENTIALS},
        {"negative status", hex("-3&77&us.test&7000&0A0B&0C0D&5EC7E7&"), CKyrUcDialog::GET_CREDENTIALS},
        {"accepted without a key", hex("0&77&us.test&7000&&0C0D&5EC7E7&"), CKyrUcDialog::GET_CREDENTIALS,
         "it names no key of the update server"},
        {"served elsewhere without a key", hex("5&0&other.test&7100&&&&"), CKyrUcDialog::GET_CREDENTIALS,
         "it names no key of the update server"},
        {"accepted with port 0", hex("0&77&us.test&0&0A0B&0C0D&5EC7E7&"), CKyrUcDialog::GET_CREDENTIALS,
         "its port 0 is outside 1..65535"},
        {"accepted with port 70000", hex("0&77&us.test&70000&0A0B&0C0D&5EC7E7&"), CKyrUcDialog::GET_CREDENTIALS,
         "its port 70000 is outside 1..65535"},
        // Named as the reply gives it, not as the number it reads as (2147483647)...
        {"accepted with port 4294967297", hex("0&77&us.test&4294967297&0A0B&0C0D&5EC7E7&"),
         CKyrUcDialog::GET_CREDENTIALS, "its port 4294967297 is outside 1..65535"},
        // ...cut short, and with no character that could start a line of its own in the log.
        {"accepted with a long port that breaks lines", hex("0&77&us.test&12345678901234567890\n1234567890&0A0B&0C0D&5EC7E7&"),
         CKyrUcDialog::GET_CREDENTIALS, "its port 12345678901234567890?123... is outside 1..65535"},
        {"accepted without a host", hex("0&77&&7000&0A0B&0C0D&5EC7E7&"), CKyrUcDialog::GET_CREDENTIALS,
         "it names no update server"},
        {"accepted with a host of 64 bytes", hex("0&77&" + std::string(64, 'h') + "&7000&0A0B&0C0D&5EC7E7&"),
         CKyrUcDialog::UPDATING},
        {"accepted with a host of 65 bytes", hex("0&77&" + std::string(65, 'h') + "&7000&0A0B&0C0D&5EC7E7&"),
         CKyrUcDialog::GET_CREDENTIALS,
         "its update server's host name has 65 bytes, more than the 64 the restarted launcher can be handed"},
        {"served elsewhere with a host of 65 bytes", hex("5&0&" + std::string(65, 'h') + "&7100&0A0B&&&"),
         CKyrUcDialog::GET_CREDENTIALS,
         "its update server's host name has 65 bytes, more than the 64 the restarted launcher can be handed"},
    };
    // The message for a reply that does not decode is not spelled out here. The first such row
    // stores its messages and each later one must show the same, so the window does not tell one
    // kind of broken reply from another.
    std::vector<std::wstring> undecodable;
    for (const SReply& reply : replies) {
        SCOPED_TRACE(reply.name);
        auto dialog = MakeDialog();
        int reached = -1;
        dialog->step = [&] {
            dialog->m_state = CKyrUcDialog::GET_CREDENTIALS;
            // The reply is not acted on at once. The call moves to LOGGING_IN and leaves the
            // outcome in the queue as a WM_NET_EVENT message, which is why the state checked next
            // is LOGGING_IN even for a reply that is refused.
            dialog->HandleLoginReply(0, reply.text);
            EXPECT_EQ(dialog->GetState(), CKyrUcDialog::LOGGING_IN);
            MSG msg;
            // The posted event has to be delivered here, because the window is closed as soon as
            // the step ends. The filter takes only this message for this window, so timers and
            // painting stay in the queue and cannot change the result.
            while (::PeekMessageW(&msg, dialog->m_hWnd, CKyrUcDialog::WM_NET_EVENT, CKyrUcDialog::WM_NET_EVENT, PM_REMOVE))
                ::DispatchMessageW(&msg);
            reached = dialog->GetState();
        };
        dialog->DoModal();
        EXPECT_EQ(reached, reply.to);
        const SKyrUpdClientEngineParams& started = dialog->m_engine->GetParams();
        if (reply.to == CKyrUcDialog::GET_CREDENTIALS) {
            // An engine that was never started has no server address. A refused reply must leave
            // it so and not just show a message.
            EXPECT_TRUE(started.m_usCfg.m_strAddress.empty()) << "the engine was started";
            if (reply.refusal != nullptr) {
                EXPECT_EQ(dialog->messages, std::vector<std::wstring>{CKyrStrConversion::Utf8ToWide(
                                                std::string("The login reply is refused: ") + reply.refusal + ".")});
            } else {
                if (undecodable.empty())
                    undecodable = dialog->messages;
                EXPECT_EQ(dialog->messages, undecodable);
            }
        } else {
            // Both kinds of taken reply, accepted and served elsewhere, must turn the signature
            // check on. The key comes from the reply's fifth field, where "0A0B" stands for the
            // two bytes 0x0A and 0x0B.
            EXPECT_TRUE(started.m_checkBuildInfoSignature);
            EXPECT_EQ(started.m_buildInfoPublicKey, (std::vector<char>{0x0A, 0x0B}));
        }
        if (reply.refusal != nullptr)
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(std::string("Login reply refused: ") + reply.refusal));
        else
            EXPECT_FALSE(KyrTestEnv().Capture().Contains("Login reply refused"));
        // Neither the reply as received nor the key inside it may reach the log. Only the length
        // is logged, for the first row 70 characters: 35 characters of text, doubled by the
        // hexadecimal coding.
        EXPECT_FALSE(KyrTestEnv().Capture().Contains(reply.text));
        EXPECT_FALSE(KyrTestEnv().Capture().Contains("5EC7E7"));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Login reply received: " + std::to_string(reply.text.size())));
        KyrTestEnv().Capture().Clear();
        KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
    }
}

TEST_F(CKyrUcDialogLogicTest, BackToLoginFormatsOnlyTheHostAndThePort)
{
    auto dialog = MakeDialog();
    dialog->step = [&] {
        // Values are matched by kind and not by position, and each is used once. "%d%s%s"
        // therefore gives the port, then the host, and leaves the second %s as it stands. Unknown
        // marks such as %x and %n are also kept as plain text, so a translated message cannot make
        // the formatting read values that were not passed.
        dialog->BackToLogin(L"Server %s:%d");
        dialog->BackToLogin(L"%d%s%s");
        dialog->BackToLogin(L"%x %n %s");
    };
    dialog->DoModal();
    EXPECT_EQ(dialog->messages, (std::vector<std::wstring>{L"Server us.test:7000", L"7000us.test%s", L"%x %n us.test"}));
}

// The progress bar takes each progress event's caption, position and total; the first changed file
// below the game's shader folder (in any case) erases the players' shader caches, once.
TEST_F(CKyrUcDialogLogicTest, ProgressEventsShowTheirCaptionAndAChangedShaderFileErasesTheCachesOnce)
{
    const std::string shaders = KyrTestEnv().RootFolderPath() + "/User/Shaders";
    // The folder is created on each call because an erase may have removed it. The stream is a
    // temporary that closes at the end of its statement, so the file is complete on disk before
    // the event is handled.
    auto cache = [&](const char* name) {
        std::filesystem::create_directories(shaders);
        std::ofstream(shaders + "/" + name) << "x";
    };
    const struct
    {
        int kind;
        int64_t done;
        int64_t total;
        const char* file; // the changed file of a kind-10 event
        const wchar_t* caption;
        int erased;        // "Erasing shaders" lines so far
        bool cacheLeft;    // the cache written before the event is still there
    } rows[] = {
        {N::kEvtCheckProgress, 10, 100, nullptr, L"Checking", 0, true},
        {N::kEvtCheckFile, 20, 100, "Game\\data.pak", L"Preparing", 0, true},
        {N::kEvtCheckFile, 30, 100, "game\\Shaders\\a.cso", L"Preparing", 1, false},
        {N::kEvtCheckFile, 40, 100, "GAME\\SHADERS\\b.cso", L"Preparing", 1, true},
        {N::kEvtDownloadProgress, 150, 200, nullptr, L"Updating", 1, true},
    };
    auto dialog = MakeDialog();
    // One dialog takes all the rows, since "once" can only be seen across several events. The
    // third row erases the caches; the fourth also names a shader file, in capitals, and must
    // leave the newly written cache alone.
    dialog->step = [&] {
        dialog->m_state = CKyrUcDialog::UPDATING;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.done);
            // Written anew before each event, so the check at the end of the round shows what this
            // event did and not an earlier one.
            cache("c.bin");
            std::unique_ptr<CKyrUcNetEvent> event = N::Progress(row.kind, row.done, row.total);
            // Only the rows that name a file add an item. The check and download rows send an
            // empty list, which must not count as a change of a shader file.
            if (row.file != nullptr) {
                event->m_files.push_back(CKyrSecurityPackets::CUpdateItem::Create());
                event->m_files.back()->m_name = row.file;
            }
            dialog->OnNetEvent(event.get());
            EXPECT_EQ(dialog->GetState(), CKyrUcDialog::UPDATING);
            std::wstring caption;
            dialog->m_progress.GetWindowText(caption);
            EXPECT_EQ(caption, row.caption);
            // Position and total must arrive unchanged. The last row moves to a new total of 200,
            // so a bar that kept the first total of 100 would be noticed.
            EXPECT_EQ(dialog->m_progress.m_pos, row.done);
            EXPECT_EQ(dialog->m_progress.m_total, row.total);
            // The log is not cleared between the rows, so the number is the total so far: 0, 0, 1,
            // 1, 1.
            EXPECT_EQ(KyrTestEnv().Capture().Count("Erasing shaders"), row.erased);
            EXPECT_EQ(std::filesystem::exists(shaders + "/c.bin"), row.cacheLeft);
        }
    };
    dialog->DoModal();
    EXPECT_TRUE(dialog->messages.empty());
    KyrTestEnv().ExpectKyrAssert("REGVAL_SAVED_USER_NAME");
}

} // namespace
