/*
 * Checks the step from a finished login to a run that can start: InitRun sets the money, clears
 * the histories and spreads the initial orders, but only while no period has run. LoggedIn
 * supplies its input by writing a setup and passing it through the real login, so InitRun sees
 * settings as the readers leave them. The last test covers the mark labels and the size of the
 * environment series on a bare state.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/ExperimentState.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// The state a login leaves for the run's start to work on.
ExperimentState LoggedIn(int maxTrial, int inDelay, int outDelay, double backOrder, double forward) {
    TempDir dir;
    std::ostringstream keys;
    keys << "MaxTrial = " << maxTrial << "\r\ninFlowDelayValue = " << inDelay << "\r\noutFlowDelayValue = " << outDelay
         << "\r\nInitialBackOrder = " << backOrder << "\r\nInitialForwardDischarge = " << forward << "\r\n";
    // The keys given here stand ahead of SetupText's own entries and win, because the first entry
    // of a key counts.
    WriteFile(dir.file("Setup.txt"), SetupText(keys.str()));
    ExperimentState s;
    LogIn(s, dir.file("Setup.txt"));
    return s;
}

// A delay of n spreads the order evenly over periods 1 to n - 1: with delay 3, 10 becomes 5 and 5;
// with delay 7, 12 becomes six times 2. Delays 0 and 1 put the whole order in period 1. Index 0
// stays 0.
TEST(InitRun, SpreadsTheInitialOrdersOverTheFirstPeriods) {
    struct Case {
        int inDelay;
        double backOrder;
        std::vector<double> expected;  // BackOrder 0..6 with MaxTrial 5
    } cases[] = {
        {3, 10, {0, 5, 5, 0, 0, 0, 0}}, {1, 10, {0, 10, 0, 0, 0, 0, 0}}, {0, 10, {0, 10, 0, 0, 0, 0, 0}},
        {2, 6, {0, 6, 0, 0, 0, 0, 0}},  {7, 12, {0, 2, 2, 2, 2, 2, 2}},  // delay MaxTrial + 2 fills the whole history
    };
    for (const auto& c : cases) {
        ExperimentState s = LoggedIn(5, c.inDelay, c.inDelay, c.backOrder, c.backOrder);
        InitRun(s);
        EXPECT_EQ(s.BackOrder, c.expected) << "delay " << c.inDelay;
        EXPECT_EQ(s.ForwardDischarge, c.expected) << "delay " << c.inDelay;
        EXPECT_EQ(s.TotalBackOrder, c.backOrder);
        EXPECT_EQ(s.TotalForwardDischarge, c.backOrder);
    }
}

TEST(InitRun, SetsMoneyIndexNumbersAndHistories) {
    ExperimentState s = LoggedIn(5, 2, 2, 0, 0);
    // Leftovers of an earlier run: InitRun must replace the 99 and bring the three inflows to
    // seven zeros, MaxTrial + 2.
    s.TotalBonus = 99;
    s.UserInflow = {1, 2, 3};
    InitRun(s);
    EXPECT_EQ(s.AccuCost, 5.0);
    EXPECT_EQ(s.TotalBonus, 5.0);
    EXPECT_EQ(s.CurrCost, 0);
    EXPECT_EQ(s.CurrentBonus, 0);
    EXPECT_EQ(s.UserInflow, std::vector<double>(7, 0.0));
    EXPECT_EQ(s.UserOutflow.size(), 7u);
    EXPECT_EQ(s.BackOrder.size(), 7u);
    EXPECT_EQ(s.ForwardDischarge.size(), 7u);
    EXPECT_EQ(s.TankIndex, 0);
    EXPECT_EQ(s.PipeUserIn, 0);
    EXPECT_EQ(s.PipeUserOut, 1);
    EXPECT_EQ(s.PipeEnvIn, 2);
    EXPECT_EQ(s.PipeEnvOut, 3);
}

TEST(InitRun, LeavesMoneyAndOrdersAloneOncePeriodsHaveRun) {
    ExperimentState s = LoggedIn(5, 3, 3, 10, 0);
    // With two periods played InitRun must not start over. A second spreading of 10 over delay 3
    // would put 5 in BackOrder[1].
    s.CurrentTrial = 2;
    s.TotalBonus = 5.1;
    InitRun(s);
    EXPECT_EQ(s.TotalBonus, 5.1);
    EXPECT_EQ(s.BackOrder[1], 0);
}

TEST(ExperimentState, MarkLabelsAndEnvironmentSeries) {
    ExperimentState s;
    s.NumberOfMarks = 10;
    BuildMarkLabels(s);
    // One label for each of the ten marks and an empty one at the end.
    ASSERT_EQ(s.MarkLabels.size(), 11u);
    EXPECT_EQ(s.MarkLabels[0], "1");
    EXPECT_EQ(s.MarkLabels[9], "10");
    EXPECT_EQ(s.MarkLabels[10], "");

    // The series covers every index a run can address, also when the setup's
    // series length is shorter than the run.
    const std::tuple<int, int, std::size_t> sizes[] = {{100, 5, 102}, {3, 10, 12}, {-4, 5, 7}, {0, 1, 3}};
    // The size is the larger of the two numbers plus 2, so 3 and 10 give 12. The same state is
    // used throughout, so the series must shrink as well as grow.
    for (const auto& [scenario, maxTrial, expected] : sizes) {
        s.MaxNumberOfAScenarioType = static_cast<std::int16_t>(scenario);
        s.MaxTrial = maxTrial;
        SizeEnvironmentSeries(s);
        EXPECT_EQ(s.EnvInflow.size(), expected) << scenario << " " << maxTrial;
        EXPECT_EQ(s.EnvOutflow.size(), expected);
    }
    // Index 20 lies past the three entries left by the last case, so the series grows to 21 and
    // the new places hold 0.
    EnsureEnvironmentIndex(s, 20);
    EXPECT_EQ(s.EnvInflow.size(), 21u);
    EXPECT_EQ(s.EnvOutflow[20], 0.0);
}

}  // namespace
