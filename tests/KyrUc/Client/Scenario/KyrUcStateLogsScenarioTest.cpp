// The launcher program `start` in the terminal, run by local users whose runs may not keep their logs
// in the install folder (their starts are refused): such a run keeps its log in the user's own state
// folder, which stays within the limits that keep LogBackups small, and a run that can keep it nowhere
// (a user without a home and without a state folder) says so once, and why.

#include "tests/KyrUc/Client/Scenario/KyrUcUsersScenarioFixture.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "tests/Support/KyrTestEntries.h"

namespace {

using namespace KyrUcUsersScenario;

class KyrUcStateLogsScenarioTest : public CKyrUcUsersScenarioTest
{
protected:
    // A start of the user's that the install folder's lock refuses (no launcher of root's or of the
    // folder's owner has made it yet), in the environment given; its output.
    std::string RefusedRun(const SKyrTestUser& user, const std::vector<std::pair<std::string, std::string>>& environment)
    {
        CKyrTestStartRun run;
        if (!run.Spawn(m_root, "./start", user, environment))
            return "the run could not be started";
        const int exitCode = run.Finish();
        const std::string text = run.Text();
        EXPECT_EQ(exitCode, 2) << text;
        EXPECT_NE(text.find("The launcher could not start: the install folder's lock cannot be asked: "),
                  std::string::npos)
            << text;
        return text;
    }
};

// A member's refused starts keep their logs in her state folder, each run keeping that folder within
// the settings' count of logs (start.xml keeps five, as in LogBackups) besides its own: the oldest go
// first, and the folder never holds more than six.
TEST_F(KyrUcStateLogsScenarioTest, TheStateFoldersLogsStayWithinTheCountOldestGoingFirst)
{
    PrepareInstall();
    ShareByModeBits();
    const std::string logs = UserFolder(KYR_TEST_MEMBER) + "/state/logs";
    std::vector<std::string> made; // each run's log, in the order of the runs
    std::set<std::string> before;
    for (int run = 0; run < 7; ++run) {
        SCOPED_TRACE(run);
        RefusedRun(KYR_TEST_MEMBER, Environment(KYR_TEST_MEMBER, 0));
        std::set<std::string> now;
        for (const auto& entry : fs::directory_iterator(logs))
            now.insert(entry.path().filename().string());
        std::vector<std::string> fresh;
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(fresh));
        ASSERT_EQ(fresh.size(), 1u);
        made.push_back(fresh[0]);
        const std::set<std::string> expected(made.end() - std::min<long>(static_cast<long>(made.size()), 6), made.end());
        EXPECT_EQ(now, expected);
        before = now;
    }
}

// A start of a user who has no home and no state folder, or whose state folder is another user's,
// can keep its log nowhere: it says so once in the terminal and why, and writes nothing anywhere it
// may not.
TEST_F(KyrUcStateLogsScenarioTest, AStartThatCanKeepItsLogNowhereSaysSoOnce)
{
    PrepareInstall();
    ShareByModeBits();
    const std::string stranger = std::to_string(KYR_TEST_STRANGER.m_uid);
    const std::string hers = UserFolder(KYR_TEST_MEMBER) + "/state";
    struct SCase
    {
        const char* name;
        std::string stateFolder; // KYR_STATE_DIR; empty: none
        std::string why;
    };
    const SCase cases[] = {
        {"no home and no state folder", "",
         "the state folder /nonexistent/.local/state/kyr cannot be created: No such file or directory (error 2)"},
        {"the member's state folder", hers,
         "the state folder " + hers + " belongs to user " + std::to_string(KYR_TEST_MEMBER.m_uid) +
             ", not to this user (" + stranger + ")"},
    };
    const auto install = KyrTestSnapshot(m_root);
    const auto member = KyrTestSnapshot(hers);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> environment = Environment(KYR_TEST_STRANGER, 0);
        // The stranger's own runtime, registry and key folders; no home to fall back on ($HOME is
        // root's, and the user database gives his account the home /nonexistent).
        std::erase_if(environment, [](const auto& variable) { return variable.first == "KYR_STATE_DIR"; });
        environment.insert(environment.end(),
                           {{"KYR_STATE_DIR", c.stateFolder}, {"XDG_STATE_HOME", ""}, {"HOME", "/root"}});
        const std::string text = RefusedRun(KYR_TEST_STRANGER, environment);
        const std::string words = "Warning: this run keeps no log: without the install folder's lock it writes "
                                  "nothing there, and its log cannot be kept in the user's own folder either (" +
                                  c.why + ").";
        EXPECT_EQ(Count(text, words), 1) << text;
        EXPECT_EQ(Count(text, "keeps no log"), 1) << text;
    }
    EXPECT_EQ(KyrTestSnapshot(m_root), install);
    EXPECT_EQ(KyrTestSnapshot(hers), member);
}

} // namespace
