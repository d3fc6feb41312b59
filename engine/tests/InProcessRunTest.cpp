/*
 * Plays small stock-control runs in memory and checks the stock, bonus, reply text and log line
 * they yield. A setup text becomes a SetupFile, then an EngineSetup, which starts an InProcessRun;
 * Step plays one period, and the run's accessors then describe the latest one played. Steps build
 * on one another, because user flows booked in one period can act in a later one, so the order of
 * calls within a test matters. Other cases cover decisions that are refused or come too late, and
 * setups that cannot be built.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/InProcessRun.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::SetupText;

namespace {

constexpr auto kPlayed = Verdict::Played;

// The EngineSetup is a temporary that is gone once this returns, so the run must hold on to what
// it needs from it. Settings in extra are written as key = value, each ended by CRLF.
InProcessRun MakeRun(const std::string& extra) {
    return InProcessRun(EngineSetup(SetupFile::FromText(SetupText(extra)), "m01", "BATCH"));
}

// Finds the column's position in EngineLogColumns and reads the same position of the log line.
// Call it only after a played period: before that logFields is empty and at() throws.
std::string Field(const InProcessRun& run, const std::string& column) {
    const auto& columns = EngineLogColumns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == column) return run.logFields().at(i);
    // ADD_FAILURE marks the test failed but lets it go on, which a function returning a value
    // needs; the fatal gtest macros return void.
    ADD_FAILURE() << "no column " << column;
    return {};
}

TEST(InProcessRun, LogColumnsAreTheFileColumnsWithoutTheClock) {
    // The order counts as much as the names: Field pairs names with values by index, and later
    // tests read positions 1 (Version) and 2 (Trial) directly.
    const std::vector<std::string> expected = {"Subject",
                                               "Version",
                                               "Trial",
                                               "CurrentBonus",
                                               "TotalBonus",
                                               "UserInflow",
                                               "UserOutflow",
                                               "EnvInflow",
                                               "EnvOutflow",
                                               "Amount",
                                               "BackOrder",
                                               "TotalBackOrder",
                                               "ForwardDischarge",
                                               "TotalForwardDischarge",
                                               "GoalAmount",
                                               "DelayUI",
                                               "DelayUO",
                                               "GoalUpperBound",
                                               "GoalLowerBound"};
    EXPECT_EQ(EngineLogColumns(), expected);
}

// The worked exchange of the model protocol: goal 4, start 2, both delays 2.
TEST(InProcessRun, RepliesAsTheProgramDoesInTheWorkedExchange) {
    InProcessRun run = MakeRun("");
    // Before the first period the four flows read a bare -1, without the zero padding used once a
    // period has been played.
    EXPECT_EQ(run.reply(), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    EXPECT_TRUE(run.logFields().empty());

    // The arguments are user inflow, user outflow, environment inflow, environment outflow.
    // Environment flows act at once: 2 + 2 - 1 = 3. The user's 3 and 1 wait, so the reply shows UI
    // and UO as zero.
    ASSERT_EQ(run.Step(3, 1, 2, 1), kPlayed);
    EXPECT_EQ(run.reply(), "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
    // With a delay of 2, the first period's user flows act now: 3 + 1.5 - 0 + 3 - 1 = 6.5.
    ASSERT_EQ(run.Step(2, 2, 1.5, 0), kPlayed);
    EXPECT_EQ(run.reply(), "STATE TIME 2 GOAL 04.00 AMOUNT 06.50 EI 01.500 EO 00.000 UI 03.000 UO 01.000");
    // The log holds the user flows decided this period (2 and 2), while the reply shows those that
    // took effect (3 and 1). The 2s under TotalBackOrder and TotalForwardDischarge are this
    // period's decisions, still waiting.
    const std::vector<std::string> line = {"m01", "BATCH", "2", "0", "5", "2", "2", "1.5", "0",  "6.5",
                                           "0",   "2",     "0", "2", "4", "2", "2", "0.1", "0.1"};
    EXPECT_EQ(run.logFields(), line);
    EXPECT_DOUBLE_EQ(run.amount(), 6.5);
    EXPECT_FALSE(run.done());
}

// The worked example of the delayed user flows: delays 3 and 2 with initial
// orders; the stock after each period, and the bonus of the periods in the band.
TEST(InProcessRun, DelayedFlowsBonusAndTheEndOfTheRun) {
    InProcessRun run = MakeRun(
        "InitialBackOrder = 4\r\nInitialForwardDischarge = 2\r\ninFlowDelayValue = 3\r\noutFlowDelayValue = 2\r\n");
    // The initial order of 4 arrives as 2 in each of periods 1 and 2, and the initial discharge of
    // 2 leaves in period 1. An inflow acts two periods after its decision, an outflow one. From 2
    // the stock goes 2+2-2=2, 2+2-0=4, 4+1-1=4, 4+3-2=5, 5+0-0=5. Only a stock of 4 lies within
    // 0.1 of the goal and earns 0.05, on top of a starting total of 5.
    const struct {
        double ui, uo, amount, bonus, total;
    } periods[] = {{1, 0, 2, 0, 5}, {3, 1, 4, 0.05, 5.05}, {0, 2, 4, 0.05, 5.1}, {2, 0, 5, 0, 5.1}, {0, 0, 5, 0, 5.1}};
    for (const auto& p : periods) {
        // Fatal on failure, since later rows assume the earlier periods were played.
        ASSERT_EQ(run.Step(p.ui, p.uo, 0, 0), kPlayed);
        EXPECT_DOUBLE_EQ(run.amount(), p.amount) << "period " << run.period();
        EXPECT_DOUBLE_EQ(run.bonus(), p.bonus) << "period " << run.period();
        EXPECT_DOUBLE_EQ(run.total(), p.total) << "period " << run.period();
    }
    // Only the inflow of 2 decided in period 4 is still on order; it would fall due in period 6,
    // after the run's end.
    EXPECT_EQ(Field(run, "TotalBackOrder"), "2");
    EXPECT_EQ(Field(run, "DelayUI"), "3");
    EXPECT_EQ(Field(run, "TotalBonus"), "5.1");
    EXPECT_TRUE(run.done());

    // A decision after the last period is answered END_PROGRAM and changes nothing.
    const std::vector<std::string> lastLine = run.logFields();
    EXPECT_EQ(run.Step(9, 9, 9, 9), Verdict::AfterEnd);
    EXPECT_EQ(run.reply(), "END_PROGRAM");
    EXPECT_EQ(run.period(), 5);
    EXPECT_DOUBLE_EQ(run.amount(), 5);
    EXPECT_DOUBLE_EQ(run.total(), 5.1);
    EXPECT_EQ(run.logFields(), lastLine);
}

TEST(InProcessRun, EnvironmentFlowsBothNegativeLeaveTheStockAlone) {
    // A delay of 1 makes user flows act in the period they are decided, so each step's effect
    // shows at once.
    InProcessRun run = MakeRun("inFlowDelayValue = 1\r\noutFlowDelayValue = 1\r\n");
    run.Step(0, 0, -1, -2);
    EXPECT_DOUBLE_EQ(run.amount(), 2);
    // 2 + (-1) - 2 = -1: the negative inflow counts as a loss, and the stock may fall below zero.
    run.Step(0, 0, -1, 2);  // one of them is not negative: both act
    EXPECT_DOUBLE_EQ(run.amount(), -1);
    // Only the outflow acts, -1 - 0.25 = -1.25, yet the reply below still reports the inflow as
    // decided, -3.
    run.Step(-3, 0.25, 0, 0);  // a negative decision never moves the stock
    EXPECT_DOUBLE_EQ(run.amount(), -1.25);
    EXPECT_EQ(run.reply(), "STATE TIME 3 GOAL 04.00 AMOUNT -01.25 EI 00.000 EO 00.000 UI -03.000 UO 00.250");
}

// A decision whose numbers would carry the stock past a double is refused
// with the bad-decision reply, and the run goes on as if it had not come.
TEST(InProcessRun, ADecisionThatWouldOverflowIsRefused) {
    InProcessRun run = MakeRun("");
    ASSERT_EQ(run.Step(1, 0, 0, 0), kPlayed);
    const std::vector<std::string> line = run.logFields();
    // 1e308 is itself a finite double (the largest is about 1.8e308), so refusal begins below the
    // limit of the type.
    EXPECT_EQ(run.Step(0, 0, 1e308, 0), Verdict::Refused);
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(run.reply().rfind("Bad decision format. Format: [DECISION] [UI]", 0), 0u) << run.reply();
    EXPECT_NE(run.reply().find("Received:DECISION UI 0 UO 0 EI 1e+308 EO 0"), std::string::npos) << run.reply();
    EXPECT_EQ(run.period(), 1);
    EXPECT_EQ(run.logFields(), line);
    ASSERT_EQ(run.Step(0, 0, 0, 0), kPlayed);
    EXPECT_EQ(run.period(), 2);
}

// A played period keeps its texts after the run has moved on: they are made
// from its numbers when read.
TEST(InProcessRun, APeriodOutlivesTheRunsNextStep) {
    InProcessRun run = MakeRun("");
    run.Step(3, 1, 2, 1);
    // Held by value, so the next Step cannot change it.
    const Outcome first = run.last();
    const std::vector<std::string> firstLine = run.logFields();
    run.Step(2, 2, 1.5, 0);
    EXPECT_EQ(StateTextOf(first), "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
    // The state passed here has already moved on to period 2, so whatever LogFieldsOf takes from
    // it must not vary from period to period.
    EXPECT_EQ(LogFieldsOf(first, run.state()), firstLine);
    EXPECT_EQ(run.logFields().at(2), "2");
    EXPECT_DOUBLE_EQ(first.amount(), 3);
}

// The mend of a run that could no longer be played: a flow that would
// overflow the stock when it falls due is refused when it is booked, and a
// setup whose initial order would, is refused with the key named.
TEST(InProcessRun, BookedFlowsThatWouldOverflowWhenDueAreRefused) {
    InProcessRun run = MakeRun("");  // both delays 2
    // This inflow would not reach the stock until period 2, yet it is refused in period 1. The
    // five periods played next show that the refusal used up no period and left nothing booked.
    EXPECT_EQ(run.Step(1e308, 0, 0, 0), Verdict::Refused);
    for (int t = 1; t <= 5; ++t) ASSERT_EQ(run.Step(0, 0, 0, 0), kPlayed) << t;
    try {
        EngineSetup setup(SetupFile::FromText(SetupText("InitialBackOrder = 1e306\r\n")));
        ADD_FAILURE() << "accepted";
    } catch (const ConfigurationError& e) {
        EXPECT_NE(e.detail.find("InitialBackOrder"), std::string::npos) << e.detail;
    }
}

TEST(InProcessRun, OneSetupStartsIndependentRuns) {
    // Both runs start from this one setup at a stock of 2 and end at 2 + 5 = 7 and 2 - 1 = 1, so
    // neither may write to anything they share.
    const EngineSetup setup(SetupFile::FromText(SetupText("MaxTrial = 3\r\n")), "m02", "NONBATCH");
    InProcessRun a(setup), b(setup);
    a.Step(0, 0, 5, 0);
    b.Step(0, 0, 0, 1);
    EXPECT_DOUBLE_EQ(a.amount(), 7);
    EXPECT_DOUBLE_EQ(b.amount(), 1);
    EXPECT_EQ(a.logFields().at(1), "NONBATCH");
    EXPECT_EQ(setup.maxTrial(), 3);
}

// Bad values, delays and login data raise ConfigurationError, while an initial order or discharge
// combined with a delay of 1 raises SetupRefused. With that delay a flow acts in its own period,
// which leaves no later one for a pending amount.
TEST(InProcessRun, RefusesWhatTheLoginRefusesNamingKeyAndValue) {
    struct Case {
        const char* name;
        // mentions is a piece of text the error message must contain: the key, the value or the
        // words for the login name.
        std::string extra, subject, version, mentions;
        // True when SetupRefused is expected, false for ConfigurationError; the wrong type fails
        // the row.
        bool refusedByCheck;
    };
    const Case cases[] = {
        {"not a number", "MaxTrial = ten\r\n", "m", "BATCH", "MaxTrial", false},
        {"delay above MaxTrial + 2", "inFlowDelayValue = 8\r\n", "m", "BATCH", "inFlowDelayValue", false},
        {"negative delay", "outFlowDelayValue = -1\r\n", "m", "BATCH", "outFlowDelayValue", false},
        {"16-bit key out of range", "MaxNumberOfAScenarioType = 40000\r\n", "m", "BATCH", "MaxNumberOfAScenarioType",
         false},
        {"no period", "MaxTrial = 0\r\n", "m", "BATCH", "MaxTrial", false},
        {"initial back order with delay 1", "InitialBackOrder = 2\r\ninFlowDelayValue = 1\r\n", "m", "BATCH",
         "inFlowTPAfter", true},
        {"initial discharge with delay 1", "InitialForwardDischarge = 2\r\noutFlowDelayValue = 1\r\n", "m", "BATCH",
         "inFlowTPAfter", true},
        {"name with a blank", "", "a b", "BATCH", "a b", false},
        {"name with a TAB", "", "a\tb", "BATCH", "login name", false},
        {"empty name", "", "", "BATCH", "login name", false},
        {"name over 255 bytes", "", std::string(256, 'n'), "BATCH", "login name", false},
        {"run mode", "", "m", "batch", "batch", false},
    };
    for (const auto& c : cases) {
        try {
            EngineSetup setup(SetupFile::FromText(SetupText(c.extra)), c.subject, c.version);
            // Reached only if the constructor did not throw; being non-fatal, it lets the
            // remaining rows run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_FALSE(c.refusedByCheck) << c.name;
            EXPECT_NE(e.detail.find(c.mentions), std::string::npos) << c.name << ": " << e.detail;
        } catch (const SetupRefused& e) {
            EXPECT_TRUE(c.refusedByCheck) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The same orders with a delay of 2 are accepted.
    EXPECT_NO_THROW(EngineSetup(SetupFile::FromText(SetupText("InitialBackOrder = 2\r\ninFlowDelayValue = 2\r\n"))));
}

}  // namespace
