// The period as a value: PlayPeriod on a run's numbers, with nothing around
// it. Its refusals keep every run playable: a decision or a setup whose
// booked flows would leave the range of a double when they fall due is
// refused at booking, and a decision of 0 is always played.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/SetupFile.h"
#include "simulation/Period.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::LoggedInRun;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

struct Settings {
    int maxTrial = 6;
    double initial = 2, backOrder = 0, forward = 0;
    int inDelay = 2, outDelay = 2;
};

std::string SetupOf(const Settings& c) {
    std::ostringstream text;
    text << "MaxTrial = " << c.maxTrial << "\r\nInitialAmountInTank = " << c.initial
         << "\r\nGoalLinePoisition = 4\r\nInitialBackOrder = " << c.backOrder
         << "\r\nInitialForwardDischarge = " << c.forward << "\r\nMaxNumberOfAScenarioType = 100"
         << "\r\ninFlowDelayValue = " << c.inDelay << "\r\ninFlowDelayLength = 0\r\noutFlowDelayValue = " << c.outDelay
         << "\r\noutFlowDelayLength = 0\r\n";
    return text.str();
}

// The run's numbers as a login and the run's load leave them.
ExperimentState Started(const Settings& c) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupOf(c));
    ExperimentState s = LoggedInRun(dir.file("Setup.txt"));
    LoadRunNumbers(s);
    return s;
}

Decision UserFlows(double ui, double uo) {
    Decision d;
    d.userInflow = ui;
    d.userOutflow = uo;
    return d;
}

bool RunIsFinite(const ExperimentState& s) {
    return std::isfinite(s.AmountInTank) && std::isfinite(s.TotalBackOrder) && std::isfinite(s.TotalForwardDischarge);
}

// Decisions whose booked flows would overflow the stock only when they fall
// due are refused when they are booked; what fits is played. After every
// refusal the run goes on, and decisions of 0 play it to its end.
TEST(Period, BookedFlowsThatWouldOverflowWhenDueAreRefusedAtBooking) {
    struct Case {
        const char* label;
        Settings settings;
        std::vector<std::pair<double, double>> played;  // (UI, UO) accepted in turn
        std::pair<double, double> refused;
    };
    const Case cases[] = {
        {"an inflow due one period later", {.inDelay = 2}, {}, {1e308, 0}},
        {"an outflow due two periods later", {.outDelay = 3}, {}, {0, 1e308}},
        {"the second of two large inflows", {.inDelay = 2}, {{4e305, 0}}, {4e305, 0}},
        {"a large inflow on a large stock", {.initial = 4e305, .inDelay = 3}, {{1e305, 0}}, {1e305, 0}},
        {"an inflow due at once", {.inDelay = 1}, {{4e305, 0}}, {4e305, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        ExperimentState s = Started(k.settings);
        Outcome o;
        for (const auto& [ui, uo] : k.played) ASSERT_EQ(PlayPeriod(s, UserFlows(ui, uo), o), Verdict::Played);
        const ExperimentState before = s;
        EXPECT_EQ(PlayPeriod(s, UserFlows(k.refused.first, k.refused.second), o), Verdict::Refused);
        EXPECT_EQ(s.CurrentTrial, before.CurrentTrial);
        EXPECT_EQ(s.AmountInTank, before.AmountInTank);
        EXPECT_EQ(s.UserInflow, before.UserInflow);
        EXPECT_EQ(s.TotalBackOrder, before.TotalBackOrder);
        while (s.CurrentTrial < s.MaxTrial) {
            ASSERT_EQ(PlayPeriod(s, UserFlows(0, 0), o), Verdict::Played) << "period " << s.CurrentTrial + 1;
            EXPECT_TRUE(RunIsFinite(s));
        }
        EXPECT_EQ(PlayPeriod(s, UserFlows(0, 0), o), Verdict::AfterEnd);
    }
}

// Large numbers that stay inside a double are played as they always were.
TEST(Period, LargeFlowsThatFitArePlayed) {
    ExperimentState s = Started({.inDelay = 2, .outDelay = 3});
    Outcome o;
    ASSERT_EQ(PlayPeriod(s, UserFlows(4e305, 1e300), o), Verdict::Played);
    ASSERT_EQ(PlayPeriod(s, UserFlows(0, 0), o), Verdict::Played);
    EXPECT_EQ(o.dueInflow.amount, 4e305);
    EXPECT_DOUBLE_EQ(o.amount(), 4e305);
    ASSERT_EQ(PlayPeriod(s, UserFlows(0, 0), o), Verdict::Played);
    EXPECT_DOUBLE_EQ(o.amount(), 4e305 - 1e300);
}

// A setup whose initial order cannot be delivered is refused, naming the key;
// one that can is played to its end.
TEST(Period, InitialOrdersThatWouldOverflowWhenDueAreRefused) {
    struct Case {
        Settings settings;
        const char* key;  // null: playable
    };
    const Case cases[] = {
        {{.backOrder = 1e306, .inDelay = 2}, "InitialBackOrder"},
        {{.forward = -1e306, .outDelay = 3}, "InitialForwardDischarge"},
        {{.backOrder = 4e305, .forward = 4e305, .inDelay = 2, .outDelay = 2}, nullptr},  // in, then out again
        {{.backOrder = 1e300, .inDelay = 4}, nullptr},
        {{.initial = 4e305}, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(SetupOf(k.settings));
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupOf(k.settings));
        ExperimentState loggedIn;
        ReadLoginSettings(loggedIn, SetupFile(dir.file("Setup.txt")));
        if (k.key) {
            try {
                CheckSetupPlayable(loggedIn);
                ADD_FAILURE() << "accepted";
            } catch (const ConfigurationError& e) {
                EXPECT_NE(e.detail.find(std::string("the key ") + k.key), std::string::npos) << e.detail;
                EXPECT_NE(e.detail.find("e+306"), std::string::npos) << e.detail;
            }
            continue;
        }
        EXPECT_NO_THROW(CheckSetupPlayable(loggedIn));
        ExperimentState s = Started(k.settings);
        Outcome o;
        while (s.CurrentTrial < s.MaxTrial) ASSERT_EQ(PlayPeriod(s, UserFlows(0, 0), o), Verdict::Played);
        EXPECT_TRUE(RunIsFinite(s));
    }
}

// Refused and after the end, nothing of the run changes; a projection never
// changes it.
TEST(Period, OnlyAPlayedPeriodChangesTheRun) {
    ExperimentState s = Started({.maxTrial = 1});
    const Outcome projected = ProjectPeriod(s, UserFlows(1, 0));
    EXPECT_EQ(s.CurrentTrial, 0);
    Decision nan;
    nan.envInflow = std::nan("");
    Outcome o;
    EXPECT_EQ(PlayPeriod(s, nan, o), Verdict::Refused);
    EXPECT_EQ(s.CurrentTrial, 0);
    ASSERT_EQ(PlayPeriod(s, UserFlows(1, 0), o), Verdict::Played);
    EXPECT_EQ(o.stock, projected.stock);
    EXPECT_EQ(o.trial, 1);
    EXPECT_EQ(s.UserInflow.at(1), 1);
    const ExperimentState after = s;
    EXPECT_EQ(PlayPeriod(s, UserFlows(5, 5), o), Verdict::AfterEnd);
    EXPECT_EQ(s.UserInflow, after.UserInflow);
    EXPECT_EQ(s.EnvInflow, after.EnvInflow);
    EXPECT_EQ(s.AmountInTank, after.AmountInTank);
}

}  // namespace
