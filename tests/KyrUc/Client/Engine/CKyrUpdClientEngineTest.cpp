#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientHandlerConnectToUs.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrUnicode.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using namespace KyrUpdTest;
using E = CKyrUpdClientEngine;

// One row of the transition table: how the run is set up, which states' handlers succeed on the
// way (CONNECTING_TO_US binds the update-server node), what happens in the state under test, and
// where the engine must go.
struct SCase
{
    const char* name;
    std::vector<int> path; // states whose handlers succeed, in the order they run
    int from;              // the state under test; -1: none (the start itself is tested)
    EAction action;
    int error;
    int expected;          // the state the engine goes to
    int expectedRun;       // the how-many-th run of that state's handler (a reconnect runs one again)
    bool stays;            // the engine stays in `from` (nothing is queued)
    int expectedError;     // -1: no error recorded
    // Set-up.
    int loginKind = 3;
    bool fastLogin = false;
    bool reconnect = false;
    bool canSkipFileCheck = false;
    bool updaterChanged = false;
    bool appsChanged = false;
    int missing = 0;
    bool bindNode = true;
    bool cancelSends = true;
};

void PrintTo(const SCase& c, std::ostream* os) { *os << c.name; }

SCase Go(const char* name, std::vector<int> path, int from, EAction action, int expected)
{
    SCase c{name, std::move(path), from, action, 0, expected, 1, false, -1};
    return c;
}
SCase Err(const char* name, std::vector<int> path, int from, int error, int expected)
{
    SCase c{name, std::move(path), from, ACT_ERROR, error, expected, 1, false, error};
    return c;
}
SCase Stay(const char* name, std::vector<int> path, int from, int expectedError)
{
    SCase c{name, std::move(path), from, ACT_SUCCEED, 0, from, 1, true, expectedError};
    return c;
}
template <class F> SCase With(SCase c, F change)
{
    change(c);
    return c;
}

const std::vector<int> kToApps = {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US, E::DOWNLOADING_INFO,
                                  E::CHECKING_FILES_UPDATER};
std::vector<int> Plus(std::vector<int> path, std::initializer_list<int> more)
{
    path.insert(path.end(), more);
    return path;
}

std::vector<SCase> Cases()
{
    auto updater = [](SCase& c) { c.updaterChanged = true; c.missing = 5; };
    auto updaterNoMissing = [](SCase& c) { c.updaterChanged = true; };
    auto apps = [](SCase& c) { c.appsChanged = true; c.missing = 5; };
    auto appsNoMissing = [](SCase& c) { c.appsChanged = true; };
    auto reconnect = [](SCase& c) { c.reconnect = true; };
    auto lowLevel = [](SCase& c) { c.loginKind = 2; };
    const std::vector<int> toRedist = Plus(kToApps, {E::CHECKING_FILES_APPS});

    std::vector<SCase> cases = {
        // The start and the success routes.
        Go("StartLoadsBuildInfo", {}, -1, ACT_SUCCEED, E::LOADING_BUILD_INFO),
        With(Go("FastLoginStartsConnected", {}, -1, ACT_SUCCEED, E::CONNECTING_TO_US),
             [](SCase& c) { c.fastLogin = true; }),
        With(Go("LowLevelStartsConnected", {}, -1, ACT_SUCCEED, E::CONNECTING_TO_US), lowLevel),
        Go("LoadedGoesConnecting", {}, E::LOADING_BUILD_INFO, ACT_SUCCEED, E::CONNECTING_TO_US),
        Go("ConnectedGoesDownloadingInfo", {E::LOADING_BUILD_INFO}, E::CONNECTING_TO_US, ACT_BIND_NODE,
           E::DOWNLOADING_INFO),
        With(Go("FastLoginConnectedFinishes", {}, E::CONNECTING_TO_US, ACT_BIND_NODE, E::UPDATE_FINISHED),
             [](SCase& c) { c.fastLogin = true; }),
        With(Go("LowLevelConnectedUpdates", {}, E::CONNECTING_TO_US, ACT_SUCCEED, E::LOW_LEVEL_UPDATE), lowLevel),
        With(Go("LowLevelUpdatedRestarts", {E::CONNECTING_TO_US}, E::LOW_LEVEL_UPDATE, ACT_SUCCEED, E::RESTARTING),
             lowLevel),
        Go("InfoGoesCheckingUpdater", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::DOWNLOADING_INFO, ACT_SUCCEED,
           E::CHECKING_FILES_UPDATER),
        With(Go("InfoAfterReconnectSkipsToApps", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::DOWNLOADING_INFO,
                ACT_SUCCEED, E::CHECKING_FILES_APPS),
             [](SCase& c) { c.canSkipFileCheck = true; }),
        With(Go("UpdaterChangedDownloads", Plus(kToApps, {}), -2, ACT_SUCCEED, E::DOWNLOADING_FILES_UPDATER), updater),
        With(Go("UpdaterPresentReplaces", Plus(kToApps, {}), -2, ACT_SUCCEED, E::REPLACING_FILES_UPDATER),
             updaterNoMissing),
        Go("UpdaterUnchangedChecksApps", Plus(kToApps, {}), -2, ACT_SUCCEED, E::CHECKING_FILES_APPS),
        With(Go("UpdaterDownloadedReplaces", kToApps, E::DOWNLOADING_FILES_UPDATER, ACT_SUCCEED,
                E::REPLACING_FILES_UPDATER),
             updater),
        With(Go("UpdaterReplacedRestarts", kToApps, E::REPLACING_FILES_UPDATER, ACT_SUCCEED, E::RESTARTING),
             updaterNoMissing),
        With(Go("AppsChangedDownloads", kToApps, E::CHECKING_FILES_APPS, ACT_SUCCEED, E::DOWNLOADING_FILES_APPS), apps),
        With(Go("AppsPresentReplaces", kToApps, E::CHECKING_FILES_APPS, ACT_SUCCEED, E::REPLACING_FILES_APPS),
             appsNoMissing),
        Go("AppsUnchangedInstalls", kToApps, E::CHECKING_FILES_APPS, ACT_SUCCEED, E::INSTALLING_REDIST),
        With(Go("AppsDownloadedReplaces", toRedist, E::DOWNLOADING_FILES_APPS, ACT_SUCCEED, E::REPLACING_FILES_APPS),
             apps),
        With(Go("AppsReplacedInstalls", toRedist, E::REPLACING_FILES_APPS, ACT_SUCCEED, E::INSTALLING_REDIST),
             appsNoMissing),
        Go("InstalledDeletes", toRedist, E::INSTALLING_REDIST, ACT_SUCCEED, E::DELETING_UNKNOWN_FILES),
        Go("DeletedSendsDumps", Plus(toRedist, {E::INSTALLING_REDIST}), E::DELETING_UNKNOWN_FILES, ACT_SUCCEED,
           E::SENDING_DUMPS),
        Go("DumpsSentFinishes", Plus(toRedist, {E::INSTALLING_REDIST, E::DELETING_UNKNOWN_FILES}), E::SENDING_DUMPS,
           ACT_SUCCEED, E::UPDATE_FINISHED),
        Stay("FinishedIsFinal", Plus(toRedist, {E::INSTALLING_REDIST, E::DELETING_UNKNOWN_FILES, E::SENDING_DUMPS}),
             E::UPDATE_FINISHED, -1),
        With(Stay("RestartingIsFinal", {E::CONNECTING_TO_US, E::LOW_LEVEL_UPDATE}, E::RESTARTING, -1), lowLevel),

        // Errors: reported to the server from the checking, downloading, replacing, installing and
        // deleting states, unless they are the connection's own; straight to REPORTING_ERROR
        // elsewhere.
        Err("FileErrorWhileLoadingReports", {}, E::LOADING_BUILD_INFO, E::FILE_ERROR, E::REPORTING_ERROR),
        Err("TimeoutWhileConnectingReports", {E::LOADING_BUILD_INFO}, E::CONNECTING_TO_US, E::CONNECTION_TIMEOUT,
            E::REPORTING_ERROR),
        With(Err("UnknownErrorInLowLevelReports", {E::CONNECTING_TO_US}, E::LOW_LEVEL_UPDATE, E::UNKNOWN_ERROR,
                 E::REPORTING_ERROR),
             lowLevel),
        Err("FileErrorInInfoIsSent", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::DOWNLOADING_INFO, E::FILE_ERROR,
            E::SENDING_ERROR),
        With(Err("FileErrorReplacingAppsIsSent", toRedist, E::REPLACING_FILES_APPS, E::FILE_ERROR,
                 E::SENDING_ERROR),
             appsNoMissing),
        With(Err("NetworkErrorReplacingAppsReports", toRedist, E::REPLACING_FILES_APPS, E::NETWORK_ERROR,
                 E::REPORTING_ERROR),
             appsNoMissing),
        Err("UnknownErrorInstallingIsSent", toRedist, E::INSTALLING_REDIST, E::UNKNOWN_ERROR, E::SENDING_ERROR),
        Err("AccessDeniedInstallingIsSent", toRedist, E::INSTALLING_REDIST, E::FILE_WRITE_ACCESS_DENIED,
            E::SENDING_ERROR),
        Err("InstallErrorIsSent", toRedist, E::INSTALLING_REDIST, E::INSTALL_UPDATES_ERROR, E::SENDING_ERROR),
        Err("NotAdminIsSent", toRedist, E::INSTALLING_REDIST, E::INSTALL_UPDATES_NOTADMIN_ERROR, E::SENDING_ERROR),
        Err("DisconnectedInstallingReports", toRedist, E::INSTALLING_REDIST, E::DISCONNECTED, E::REPORTING_ERROR),
        Err("DisconnectedProtInstallingReports", toRedist, E::INSTALLING_REDIST, E::DISCONNECTED_PROT,
            E::REPORTING_ERROR),
        Err("TimeoutInstallingReports", toRedist, E::INSTALLING_REDIST, E::CONNECTION_TIMEOUT, E::REPORTING_ERROR),
        Err("CancelledInstallingReports", toRedist, E::INSTALLING_REDIST, E::CANCELLED, E::REPORTING_ERROR),
        Err("FileErrorDeletingIsSent", Plus(toRedist, {E::INSTALLING_REDIST}), E::DELETING_UNKNOWN_FILES,
            E::FILE_ERROR, E::SENDING_ERROR),
        Err("FileErrorSendingDumpsReports", Plus(toRedist, {E::INSTALLING_REDIST, E::DELETING_UNKNOWN_FILES}),
            E::SENDING_DUMPS, E::FILE_ERROR, E::REPORTING_ERROR),
        With(Err("FileErrorRestartingReports", Plus(kToApps, {E::REPLACING_FILES_UPDATER}), E::RESTARTING,
                 E::FILE_ERROR, E::REPORTING_ERROR),
             updaterNoMissing),
        Err("ErrorWhenFinishedReportsAtOnce",
            Plus(toRedist, {E::INSTALLING_REDIST, E::DELETING_UNKNOWN_FILES, E::SENDING_DUMPS}), E::UPDATE_FINISHED,
            E::FILE_ERROR, E::REPORTING_ERROR),
        With(Go("SendingErrorEndsInReporting", toRedist, E::SENDING_ERROR, ACT_SUCCEED, E::REPORTING_ERROR),
             [](SCase& c) { c.appsChanged = true; c.path.push_back(E::REPLACING_FILES_APPS); }),
        Stay("ReportingErrorIsFinal", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::REPORTING_ERROR,
             E::NETWORK_ERROR),

        // Cancel.
        With(Go("CancelWhileDownloadingWaitsForReply", toRedist, E::DOWNLOADING_FILES_APPS, ACT_CANCEL,
                E::WAITING_CANCEL_REPLY),
             apps),
        With(Go("CancelReplyEndsInReporting", toRedist, E::WAITING_CANCEL_REPLY, ACT_SUCCEED, E::REPORTING_ERROR),
             [](SCase& c) { c.appsChanged = true; c.missing = 5; c.path.push_back(E::DOWNLOADING_FILES_APPS); }),
        With(Go("CancelWithoutNodeReports", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::DOWNLOADING_INFO,
                ACT_CANCEL, E::REPORTING_ERROR),
             [](SCase& c) { c.bindNode = false; }),
        With(Go("CancelThatCannotBeSentReports", kToApps, E::DOWNLOADING_FILES_UPDATER, ACT_CANCEL,
                E::REPORTING_ERROR),
             [](SCase& c) { c.updaterChanged = true; c.missing = 5; c.cancelSends = false; }),
        Go("CancelWhileCheckingReports", kToApps, E::CHECKING_FILES_APPS, ACT_CANCEL, E::REPORTING_ERROR),

        // A lost connection during a download.
        With(Err("DisconnectedDownloadingReconnects", kToApps, E::DOWNLOADING_FILES_UPDATER, E::DISCONNECTED,
                 E::CONNECTING_TO_US),
             [&](SCase& c) { updater(c); reconnect(c); }),
        With(Err("DisconnectedWithoutReconnectReports", kToApps, E::DOWNLOADING_FILES_UPDATER, E::DISCONNECTED,
                 E::REPORTING_ERROR),
             updater),
        With(Err("CorruptionInInfoReconnects", {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US}, E::DOWNLOADING_INFO,
                 E::DISCONNECTED_PROT, E::CONNECTING_TO_US),
             reconnect),
        With(Err("DisconnectedDownloadingAppsReconnects", toRedist, E::DOWNLOADING_FILES_APPS, E::DISCONNECTED,
                 E::CONNECTING_TO_US),
             [&](SCase& c) { apps(c); reconnect(c); }),
        With(Err("DisconnectedReplacingDoesNotReconnect", toRedist, E::REPLACING_FILES_APPS, E::DISCONNECTED,
                 E::REPORTING_ERROR),
             [&](SCase& c) { appsNoMissing(c); reconnect(c); }),

        // A connection lost while it is being made is a failed attempt: ConnectToUs runs again (with
        // or without reconnects during downloads, as a refused attempt is made again).
        Err("DisconnectedWhileConnectingConnectsAgain", {E::LOADING_BUILD_INFO}, E::CONNECTING_TO_US, E::DISCONNECTED,
            E::CONNECTING_TO_US),
        With(Err("CorruptionWhileConnectingConnectsAgain", {E::LOADING_BUILD_INFO}, E::CONNECTING_TO_US,
                 E::DISCONNECTED_PROT, E::CONNECTING_TO_US),
             reconnect),
        With(Err("LostLowLevelLoginConnectsAgain", {}, E::CONNECTING_TO_US, E::DISCONNECTED, E::CONNECTING_TO_US),
             lowLevel),
    };

    for (SCase& c : cases) {
        // "-2": the state under test is the last one of the path.
        if (c.from == -2) {
            c.from = c.path.back();
            c.path.pop_back();
        }
        if (c.expected == E::CONNECTING_TO_US && c.action == ACT_ERROR) {
            c.expectedRun = 2; // the reconnect runs it again
            c.expectedError = -1;
        }
        if (c.action == ACT_CANCEL || c.from == E::WAITING_CANCEL_REPLY)
            c.expectedError = E::CANCELLED;
        if (c.from == E::SENDING_ERROR)
            c.expectedError = E::FILE_ERROR;
    }
    return cases;
}

class CKyrUpdClientEngineTransitionTest : public testing::TestWithParam<SCase>
{
};

TEST_P(CKyrUpdClientEngineTransitionTest, RoutesAndShutsDownToIdle)
{
    const SCase& c = GetParam();
    CScript script;
    auto parts = std::make_unique<CFakeParts>();
    CFakeParts& fakes = *parts;
    CKyrSmartPtr<E> engine(new E(std::move(parts)));
    script.m_node = new CFakeNodeUs();
    script.m_node->m_cancelResult = c.cancelSends;

    CFakeStorage& storage = *fakes.m_storage;
    storage.m_canSkipFileCheck = c.canSkipFileCheck;
    storage.m_updaterChanged = c.updaterChanged;
    storage.m_appsChanged = c.appsChanged;
    storage.m_missing = c.missing;

    SKyrUpdClientEngineParams params = ScriptedParams(script);
    params.m_usCfg.m_iLoginType = c.loginKind;
    params.m_fastLoginMode = c.fastLogin;
    params.m_reconnectOnDisconnect = c.reconnect;
    for (int state : c.path)
        script.Set(state, state == E::CONNECTING_TO_US && c.bindNode ? ACT_BIND_NODE : ACT_SUCCEED);
    // Paths to the cancel and error states go through the error that leads there.
    if (c.from == E::WAITING_CANCEL_REPLY)
        script.Set(E::DOWNLOADING_FILES_APPS, ACT_CANCEL);
    else if (c.from == E::SENDING_ERROR)
        script.Set(E::REPLACING_FILES_APPS, ACT_ERROR, E::FILE_ERROR);
    else if (c.from == E::REPORTING_ERROR)
        script.Set(E::DOWNLOADING_INFO, ACT_ERROR, E::NETWORK_ERROR);
    if (c.from >= 0)
        script.Set(c.from, c.action, c.error);

    // StartUpdate begins with a shutdown of the idle engine; measure what one such shutdown closes
    // here, since the handler thread may already be reconnecting when StartUpdate returns.
    int closesBefore = fakes.m_container->m_closes;
    engine->Shutdown();
    const int closesAtStart = fakes.m_container->m_closes - closesBefore;
    const int storageResetsBefore = storage.m_resetForReconnect;
    const int p2pDbResetsBefore = fakes.m_p2pDb->m_resetForReconnect;
    closesBefore = fakes.m_container->m_closes;
    ASSERT_TRUE(engine->StartUpdate(params));
    if (c.stays)
        ASSERT_TRUE(script.WaitFor(script.m_finished, c.from, 1));
    else
        ASSERT_TRUE(script.WaitFor(script.m_entered, c.expected, c.expectedRun));

    EXPECT_EQ(engine->GetState(), c.expected);
    EXPECT_EQ(engine->IsErrorDetected(), c.expectedError >= 0);
    if (c.expectedError >= 0) {
        EXPECT_EQ(engine->GetError(), c.expectedError);
    }

    // Only the states of the route ran.
    std::set<int> route(c.path.begin(), c.path.end());
    if (c.from >= 0)
        route.insert(c.from);
    route.insert(c.expected);
    if (c.from == E::WAITING_CANCEL_REPLY)
        route.insert(E::DOWNLOADING_FILES_APPS);
    if (c.from == E::SENDING_ERROR)
        route.insert(E::REPLACING_FILES_APPS);
    if (c.from == E::REPORTING_ERROR)
        route.insert(E::DOWNLOADING_INFO);
    for (int state = E::LOADING_BUILD_INFO; state < E::STATE_COUNT; ++state)
        EXPECT_EQ(script.Get(script.m_entered, state) > 0, route.count(state) > 0) << E::GetStateName(state);

    if (c.action == ACT_CANCEL) {
        // CancelDownload is sent only from a download state with a node.
        bool download = c.from == E::DOWNLOADING_INFO || c.from == E::DOWNLOADING_FILES_UPDATER ||
                        c.from == E::DOWNLOADING_FILES_APPS;
        EXPECT_EQ(script.m_node->m_cancels, download && c.bindNode ? 1 : 0);
    }
    if (c.expectedRun == 2) {
        // Reconnect: the P2P system stopped (a lost attempt to connect had no node), the connection
        // closed, the storage and the peers database reset for it, the node released.
        EXPECT_EQ(script.m_node->m_p2p.m_stops, c.from == E::CONNECTING_TO_US ? 0 : 1);
        EXPECT_EQ(fakes.m_container->m_closes - closesBefore - closesAtStart, 1);
        // The shutdown at the start, then the reconnect.
        EXPECT_EQ(storage.m_resetForReconnect - storageResetsBefore, 2);
        EXPECT_EQ(fakes.m_p2pDb->m_resetForReconnect - p2pDbResetsBefore, 2);
        EXPECT_FALSE(engine->GetNodeUs());
        EXPECT_EQ(engine->GetError(), c.error); // kept until the next error
    }
    if (c.from == E::DOWNLOADING_FILES_APPS && c.action == ACT_SUCCEED) {
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Files are downloaded. blocksRecvFromUs: 0"));
    }

    // Shutdown from the state reached: idle, thread gone, connection closed, every part reset.
    const int resetsBefore = storage.m_resetFull;
    engine->Shutdown();
    EXPECT_EQ(engine->GetState(), E::IDLE);
    EXPECT_FALSE(engine->GetFirstThread());
    EXPECT_FALSE(fakes.m_container->m_open);
    EXPECT_EQ(storage.m_resetFull, resetsBefore + 1);
    EXPECT_FALSE(engine->GetNodeUs());
    // Every handler that was queued ran once and returned; none was queued again.
    for (int state = E::LOADING_BUILD_INFO; state < E::STATE_COUNT; ++state) {
        EXPECT_EQ(script.Get(script.m_popped, state), script.Get(script.m_finished, state)) << E::GetStateName(state);
        int runs = state == c.expected ? c.expectedRun : (route.count(state) > 0 ? 1 : 0);
        if (c.expectedRun == 2 && state == E::CONNECTING_TO_US)
            runs = 2;
        EXPECT_EQ(script.Get(script.m_popped, state), runs) << E::GetStateName(state);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CKyrUpdClientEngineTransitionTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<SCase>& info) { return std::string(info.param.name); });

// A handler that runs a body on each of its runs (counted from 1).
class CRunHandler : public CKyrUpdClientHandler
{
public:
    explicit CRunHandler(std::function<void(E&, int)> body) : m_body(std::move(body)) {}
    void Execute(CKyrMtEvent*) override { m_body(*m_engine, ++m_runs); }
    std::atomic<int> m_runs{0};

private:
    std::function<void(E&, int)> m_body;
};

// A server that loses every connection is given up after the set number of reconnects in a row
// that brought neither the build information (the first time only) nor a block; a block starts the
// count again.
TEST(CKyrUpdClientEngineReconnectTest, ReconnectsWithoutProgressAreBounded)
{
    struct SCase
    {
        const char* name;
        int dropState;           // the state whose every run loses the connection
        int error;               // DISCONNECTED or DISCONNECTED_PROT
        int limit;               // m_maxReconnectsWithoutProgress
        std::set<int> blockRuns; // runs of the dropping state in which a block came first
        int expectedRuns;        // runs of the dropping state before the run ends
    };
    const SCase cases[] = {
        // The build information never comes: the first connection and three reconnects.
        {"drops in DOWNLOADING_INFO", E::DOWNLOADING_INFO, E::DISCONNECTED_PROT, 3, {}, 4},
        {"no reconnect allowed", E::DOWNLOADING_INFO, E::DISCONNECTED, 0, {}, 1},
        // The build information comes every time but counts once; blocks in runs 2 and 5 start the
        // count again: 1 (build info) 2 (block) 3 4 5 (block) 6 7, then the limit of 3 is reached.
        {"drops in DOWNLOADING_FILES_APPS", E::DOWNLOADING_FILES_APPS, E::DISCONNECTED, 3, {2, 5}, 8},
        {"the default limit", E::DOWNLOADING_INFO, E::DISCONNECTED, -1, {}, 11},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        CScript script;
        auto parts = std::make_unique<CFakeParts>();
        CFakeStorage& storage = *parts->m_storage;
        storage.m_appsChanged = true;
        storage.m_missing = 5;
        CKyrSmartPtr<E> engine(new E(std::move(parts)));
        SKyrUpdClientEngineParams params = ScriptedParams(script);
        params.m_reconnectOnDisconnect = true;
        if (c.limit >= 0)
            params.m_maxReconnectsWithoutProgress = c.limit;
        auto succeed = [](E&, int) {};
        for (int state : {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US, E::DOWNLOADING_INFO, E::CHECKING_FILES_UPDATER,
                          E::CHECKING_FILES_APPS})
            params.m_handlers[static_cast<size_t>(state - 2)] = new CRunHandler(succeed);
        CKyrSmartPtr<CRunHandler> dropping = new CRunHandler([&](E& e, int run) {
            if (c.blockRuns.count(run) > 0)
                ++storage.m_blocksRecvFromUs;
            e.SetErrorIsDetected(c.error);
        });
        params.m_handlers[static_cast<size_t>(c.dropState - 2)] = dropping.Get();

        ASSERT_TRUE(engine->StartUpdate(params));
        ASSERT_TRUE(script.WaitFor(script.m_entered, E::REPORTING_ERROR, 1));
        EXPECT_EQ(dropping->m_runs.load(), c.expectedRuns);
        EXPECT_EQ(engine->GetError(), c.error);
        EXPECT_EQ(KyrTestEnv().Capture().Count("Connection is not made again: "), 1);
        EXPECT_EQ(KyrTestEnv().Capture().Count(std::string("last error: ") + E::GetErrorName(c.error)), 1);
        engine->Shutdown();
    }
}

// A server that takes every connection and closes it at once: each loss is a failed attempt, made
// again a pause after it that doubles with every loss, and the connection time-out counts from the
// first attempt; it ends the run with the loss as its cause. A loss whose pause would end past the
// time-out is followed by no attempt and is not counted as made again (the terminal tells only
// those).
TEST(CKyrUpdClientEngineReconnectTest, AConnectionLostWhileConnectingIsTriedAgainUntilTheTimeOut)
{
    CScript script;
    auto parts = std::make_unique<CFakeParts>();
    CFakeNetContainer& container = *parts->m_container;
    CKyrSmartPtr<E> engine(new E(std::move(parts)));
    const std::string cause = "the update server at 10.0.0.1:7000 closed the connection";
    // As the engine's net container reports a connection that the server closed.
    container.m_onRun = [&] { engine->SetErrorIsDetected(E::DISCONNECTED, cause); };
    SKyrUpdClientEngineParams params = ScriptedParams(script);
    params.m_handlers[E::CONNECTING_TO_US - 2] = new CKyrUpdClientHandlerConnectToUs();
    script.Set(E::LOADING_BUILD_INFO, ACT_SUCCEED);
    params.m_connectionTimeout = 30.0f;
    params.m_usCfg.m_strAddress = "10.0.0.1";
    params.m_usCfg.m_iPort = 7000;
    params.m_usCfg.m_fConnectionPause = 1.0f;
    KyrTestEnv().Capture().Clear();
    ASSERT_TRUE(engine->StartUpdate(params));
    std::string lastLoss;
    const std::string lossLine = "error: DISCONNECTED, cause: " + cause;
    // Lost, taken by the engine's thread (its error is no longer pending: the line comes after the
    // error is set), and (but for the fourth, which no attempt follows) made again.
    auto lost = [&](int losses) {
        return KyrTestWaitUntil([&] {
            return KyrTestEnv().Capture().Count(lossLine) >= losses && !engine->IsErrorDetected() &&
                   engine->GetConnectionLosses(lastLoss) >= std::min(losses, 3);
        }, 60.0);
    };
    // No further attempt before the pause after the loss has passed.
    ASSERT_TRUE(lost(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(container.m_inits.load(), 1);
    EXPECT_EQ(lastLoss, cause);
    // The pauses: 1 s after the first loss, 2 s after the second, 4 s after the third; at 29 s the
    // fourth attempt has been lost, and the run goes on.
    struct SStep
    {
        double advance;
        int attempts; // made by then
    };
    const SStep steps[] = {{1.0, 2}, {1.5, 2}, {0.5, 3}, {26.0, 4}};
    for (const SStep& step : steps) {
        const int before = container.m_inits.load();
        KyrTestEnv().AdvanceTime(step.advance);
        if (step.attempts > before) {
            ASSERT_TRUE(lost(step.attempts)) << step.attempts;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(container.m_inits.load(), step.attempts);
    }
    EXPECT_EQ(engine->GetState(), E::CONNECTING_TO_US);
    EXPECT_FALSE(engine->IsErrorDetected());
    // Past 30 s from the first attempt: the time-out, with the cause of the last loss.
    KyrTestEnv().AdvanceTime(1.5);
    ASSERT_TRUE(script.WaitFor(script.m_entered, E::REPORTING_ERROR, 1));
    EXPECT_EQ(engine->GetError(), E::CONNECTION_TIMEOUT);
    EXPECT_EQ(engine->GetErrorCause(), cause);
    EXPECT_EQ(container.m_inits.load(), 4);
    EXPECT_EQ(KyrTestEnv().Capture().Count(lossLine), 4);
    // The fourth loss, at 29 s, would have waited 8 s: no attempt followed it, and it does not count
    // as made again.
    EXPECT_EQ(engine->GetConnectionLosses(lastLoss), 3);
    engine->Shutdown();
}

// The run goes on only while the install folder's lock it holds stands at its name. Its file moved
// away (as another user can) before the start, during the download, in the middle of a download
// that waits for its blocks, or while the dumps are sent: the run ends in REPORTING_ERROR with
// FILE_ERROR and its cause (reporting it to the server on the way when the lock told it in the middle
// of a step), no later step runs (not the first, which may write; not the replacement of the files;
// not UPDATE_FINISHED), the waiting step is stopped, and no more blocks are written. Left in place,
// the run finishes.
TEST(CKyrUpdClientEngineFolderLockTest, ARunGoesNoStepFurtherOnceItsLockHasLeftItsName)
{
    namespace fs = std::filesystem;
    const std::vector<int> steps = {E::LOADING_BUILD_INFO,     E::CONNECTING_TO_US,     E::DOWNLOADING_INFO,
                                    E::CHECKING_FILES_UPDATER, E::CHECKING_FILES_APPS,  E::DOWNLOADING_FILES_APPS,
                                    E::REPLACING_FILES_APPS,   E::INSTALLING_REDIST,    E::DELETING_UNKNOWN_FILES,
                                    E::SENDING_DUMPS,          E::UPDATE_FINISHED};
    struct SCase
    {
        const char* name;
        int movedIn; // the step whose handler moves the file away; 0 before the start, -1 never
        bool waits;  // that handler then waits for the engine's stop signal, as a download waits for blocks
    };
    const SCase cases[] = {
        {"moved before the start", 0, false},
        {"moved during the download", E::DOWNLOADING_FILES_APPS, false},
        {"moved in the middle of a download that waits", E::DOWNLOADING_FILES_APPS, true},
        {"moved while the dumps are sent", E::SENDING_DUMPS, false},
        {"left in place", -1, false},
    };
    const std::string folder = KyrTestEnv().RootFolderPath() + "/locked";
    const std::string path = folder + "/KyrUpdate.lock";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        CKyrFileLock lock;
        ASSERT_TRUE(lock.TryLock(KyrUtf8ToWide(path)));
        auto moveAway = [&] { fs::rename(path, folder + "/aside"); };

        CScript script;
        script.m_node = new CFakeNodeUs();
        auto parts = std::make_unique<CFakeParts>();
        parts->m_storage->m_appsChanged = true;
        parts->m_storage->m_missing = 5;
        CFakeStorage& storage = *parts->m_storage;
        CKyrSmartPtr<E> engine(new E(std::move(parts)));
        SKyrUpdClientEngineParams params = ScriptedParams(script);
        params.m_folderLock = &lock;
        std::atomic<bool> stopped{false};
        CKyrSmartPtr<CRunHandler> mover = new CRunHandler([&](E& running, int) {
            moveAway();
            if (!c.waits)
                return;
            CKyrMtWaiter waiter;
            waiter.Add(running.GetStopEvent().GetHandle());
            stopped = waiter.Wait(false, 120.0) == 0;
        });
        for (int state : steps)
            script.Set(state, state == E::CONNECTING_TO_US ? ACT_BIND_NODE : ACT_SUCCEED);
        script.Set(E::SENDING_ERROR, ACT_SUCCEED);
        if (c.movedIn > 0)
            params.m_handlers[static_cast<size_t>(c.movedIn - 2)] = mover.Get();
        else if (c.movedIn == 0)
            moveAway();

        ASSERT_TRUE(engine->StartUpdate(params));
        const int end = c.movedIn < 0 ? E::UPDATE_FINISHED : E::REPORTING_ERROR;
        ASSERT_TRUE(script.WaitFor(script.m_entered, end, 1));
        bool past = c.movedIn == 0;
        for (int state : steps) {
            const int runs = state == c.movedIn ? mover->m_runs.load() : script.Get(script.m_entered, state);
            EXPECT_EQ(runs, past ? 0 : 1) << E::GetStateName(state);
            past = past || state == c.movedIn;
        }
        // Only the lock's word can have stopped the waiting step, and it stops the writes first.
        EXPECT_EQ(stopped.load(), c.waits);
        if (c.waits) {
            EXPECT_TRUE(storage.m_writesStopped.load());
        }
        if (c.movedIn >= 0) {
            EXPECT_EQ(engine->GetError(), E::FILE_ERROR);
            EXPECT_EQ(engine->GetErrorCause(), "the install folder's lock has left its name " + path +
                                                   " (its file was moved or replaced meanwhile), so another "
                                                   "launcher may update the folder too");
        } else {
            EXPECT_FALSE(engine->IsErrorDetected());
        }
        engine->Shutdown();
    }
}

} // namespace
