// The period and its pacing against the worked examples: runs read from a
// real setup file, played at once (a hidden run) or through the cycle's steps
// run back to back with a display that records every call, and a period log
// written to a real file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

#include "core/NumberText.h"
#include "core/SetupFile.h"
#include "recording/PeriodLog.h"
#include "simulation/Period.h"
#include "simulation/PeriodCycle.h"
#include "testsupport/BackToBackScheduler.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::LoggedInRun;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

constexpr double kScale = 358.5;

const char* BoxName(FlowBox b) {
    switch (b) {
        case FlowBox::UserInflow:
            return "UserIn";
        case FlowBox::UserOutflow:
            return "UserOut";
        case FlowBox::EnvironmentInflow:
            return "EnvIn";
        case FlowBox::EnvironmentOutflow:
            return "EnvOut";
    }
    return "?";
}

// Records every display call as a short line (amounts in gallons), and the
// view as it stands: which pipes carry water and what each flow box shows.
class RecordingDisplay : public CycleDisplay {
public:
    std::vector<std::string> calls;
    std::vector<double> fills;  // drawing units, as passed
    std::vector<Readouts> readouts;
    bool pipes[4] = {false, false, false, false};
    std::string boxes[4];  // "" while cleared

    void FillTank(double amount) override {
        fills.push_back(amount);
        calls.push_back("Fill " + Format00_000(amount / kScale));
    }
    void PipeWater(int region, bool visible) override {
        if (region >= 0 && region < 4) pipes[region] = visible;
        calls.push_back("Pipe " + std::to_string(region) + (visible ? " on" : " off"));
    }
    void ShowFlowBox(FlowBox box, double value) override {
        boxes[static_cast<int>(box)] = Format00_000(value);
        calls.push_back(std::string("Show ") + BoxName(box) + " " + Format00_000(value));
    }
    void ClearFlowBox(FlowBox box) override {
        boxes[static_cast<int>(box)].clear();
        calls.push_back(std::string("Clear ") + BoxName(box));
    }
    // The view in one line: water in pipes 0-3, then the four boxes.
    std::string View() const {
        std::string v;
        for (bool p : pipes) v += p ? '1' : '0';
        for (const auto& b : boxes) v += " [" + b + "]";
        return v;
    }
    void ShowPeriod(int t) override { calls.push_back("Period " + std::to_string(t)); }
    void RefreshReadouts(const Readouts& r) override {
        readouts.push_back(r);
        calls.push_back("Readouts " + r.envInflow + " " + r.envOutflow + " " + r.userInflow + " " + r.userOutflow +
                        " " + r.goal + " " + r.amount);
    }
    void RefreshBonusLines(double current, double total) override {
        calls.push_back("Bonus " + Format00_000(current) + " " + Format00_000(total));
    }
    void EntryChanged() override { calls.push_back("Entry"); }
};

struct Settings {
    int maxTrial = 5;
    double initial = 2, goal = 4, backOrder = 0, forward = 0;
    int inDelay = 2, inLength = 0, outDelay = 2, outLength = 0;
    int scenarios = 100;
};

// The state after a login with these settings and the start-up that follows
// it, read through the real setup reader.
ExperimentState LoggedIn(const Settings& c) {
    TempDir dir;
    std::ostringstream text;
    text << "MaxTrial = " << c.maxTrial << "\r\nInitialAmountInTank = " << c.initial
         << "\r\nGoalLinePoisition = " << c.goal << "\r\nInitialBackOrder = " << c.backOrder
         << "\r\nInitialForwardDischarge = " << c.forward << "\r\nMaxNumberOfAScenarioType = " << c.scenarios
         << "\r\ninFlowDelayValue = " << c.inDelay << "\r\ninFlowDelayLength = " << c.inLength
         << "\r\noutFlowDelayValue = " << c.outDelay << "\r\noutFlowDelayLength = " << c.outLength << "\r\n";
    WriteFile(dir.file("Setup.txt"), text.str());
    ExperimentState s = LoggedInRun(dir.file("Setup.txt"));
    EXPECT_TRUE(SetupCheckPasses(s));
    return s;
}

// A model decision from its words' keys and numbers, in their order (a key
// given twice keeps its last value, as the protocol reads it).
ModelDecision Decision(const std::vector<std::pair<std::string, double>>& words) {
    ModelDecision d;
    for (const auto& [key, value] : words) {
        if (key == "UI") d.decision.userInflow = value;
        if (key == "UO") d.decision.userOutflow = value;
        if (key == "EI") d.decision.envInflow = value;
        if (key == "EO") d.decision.envOutflow = value;
    }
    return d;
}

// One run: state, hooks that record what they are asked, and either a shown
// run's cycle (entry, back-to-back steps, the recording display) or, for a
// hidden run, no cycle at all: each decision is played at once.
struct Rig {
    ExperimentState s;
    DecisionEntry entry;
    BackToBackScheduler scheduler;
    RecordingDisplay display;
    CycleHooks hooks;
    std::vector<std::string> events;  // hook calls in order: "report", "run over", "refused X", "log", "endRun"
    std::vector<Outcome> logged;      // the outcome of each period whose line was written
    bool loggedIn = true;
    int clock = 9 * 3600;
    std::function<void()> onLog;     // the period log hook's work
    std::function<void()> onEndRun;  // extra work of EndRun
    std::vector<PeriodReport> reports;
    std::unique_ptr<PeriodCycle> cycle;

    // hidden: no cycle, as a BATCH run has none.
    explicit Rig(const Settings& c, const std::function<void(ExperimentState&)>& adjust = {}, bool hidden = false)
        : s(LoggedIn(c)) {
        if (adjust) adjust(s);
        LoadRunNumbers(s);
        CycleHooks& h = hooks;
        h.loggedIn = [this] { return loggedIn; };
        h.reportPeriod = [this](const PeriodReport& r) {
            events.push_back("report");
            reports.push_back(r);
        };
        h.reportRunOver = [this] { events.push_back("run over"); };
        h.refuseHeldDecision = [this](const ModelDecision& d) { events.push_back("refused " + d.received); };
        h.writePeriodLogLine = [this](const Outcome& o) {
            events.push_back("log");
            logged.push_back(o);
            if (onLog) onLog();
        };
        h.endRun = [this] {
            events.push_back("endRun");
            if (onEndRun) onEndRun();
        };
        h.now = [this] { return TimeOfDay{clock++}; };
        if (hidden) return;
        cycle = std::make_unique<PeriodCycle>(s, entry, scheduler, display, hooks);
        scheduler.Attach(cycle.get());
        cycle->Load();
    }

    void Period(const std::string& in, const std::string& out) {
        entry.inflowText = in;
        entry.outflowText = out;
        cycle->Submit();
        scheduler.RunAll();
    }
    // A hidden run's decision, played as the application plays a BATCH
    // run's: at once, its line, its report, the end after the last period.
    DecisionVerdict PlayAtOnce(const ModelDecision& d) {
        if (s.CurrentTrial >= s.MaxTrial) {
            hooks.reportRunOver();
            return DecisionVerdict::Started;
        }
        Outcome o;
        if (PlayPeriod(s, d.decision, o) != Verdict::Played) return DecisionVerdict::Refused;
        s.StartTime = s.EndTime = hooks.now();
        hooks.writePeriodLogLine(o);
        if (loggedIn) hooks.reportPeriod(ReportOf(o));
        if (s.CurrentTrial == s.MaxTrial) hooks.endRun();
        return DecisionVerdict::Started;
    }
    DecisionVerdict Decide(const ModelDecision& d) {
        if (!cycle) return PlayAtOnce(d);
        const DecisionVerdict v = cycle->SubmitDecision(d);
        scheduler.RunAll();
        return v;
    }
    // The readouts of the last period closed.
    Readouts LastReadouts() const { return cycle ? cycle->readouts() : ReadoutsOf(logged.back()); }
    double Gallons() const { return s.AmountInTank / s.UnitScale; }
    int Count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// --- Load -------------------------------------------------------------------

TEST(PeriodCycleLoad, ConvertsTheStockOnceAndShowsTheStart) {
    Rig rig({}, [](ExperimentState& s) { s.AmountInTank = 7; });  // left over from an earlier run
    const ExperimentState& s = rig.s;
    EXPECT_DOUBLE_EQ(s.UnitScale, 358.5);
    EXPECT_DOUBLE_EQ(s.UnitsPerMark, 1.0);
    EXPECT_DOUBLE_EQ(s.GoalAmount, 1434);
    EXPECT_DOUBLE_EQ(s.InitialAmountInTank, 717);
    EXPECT_DOUBLE_EQ(s.AmountInTank, 717);  // the converted initial amount, not 7 converted
    EXPECT_EQ(rig.cycle->state(), CycleState::Idle);
    EXPECT_EQ(rig.entry.inflowText, "0");
    EXPECT_EQ(rig.entry.outflowText, "0");
    EXPECT_TRUE(rig.entry.submitEnabled);
    EXPECT_TRUE(rig.entry.boxesEnabled);
    const std::vector<std::string> expected = {"Period 0",    "Bonus 00.000 05.000", "Entry",
                                               "Fill 02.000", "Pipe 0 off",          "Pipe 1 off",
                                               "Pipe 2 off",  "Pipe 3 off",          "Readouts     04.000 02.000"};
    EXPECT_EQ(rig.display.calls, expected);
    const Readouts& r = rig.cycle->readouts();
    EXPECT_EQ(r.goal, "04.000");
    EXPECT_EQ(r.amount, "02.000");
    EXPECT_TRUE(r.envInflow.empty() && r.envOutflow.empty() && r.userInflow.empty() && r.userOutflow.empty());
    EXPECT_TRUE(rig.events.empty());
}

// --- One period: display order and waits ----------------------------------------

TEST(PeriodCycleSteps, OnePeriodShowsItsFlowsPhaseByPhase) {
    Settings c;
    c.backOrder = 2;
    c.forward = 1;
    Rig rig(c);
    rig.cycle->SubmitDecision(Decision({{"UI", 3}, {"UO", 1}, {"EI", 1.5}, {"EO", 0.5}}));
    EXPECT_EQ(rig.cycle->state(), CycleState::Opening);
    EXPECT_FALSE(rig.entry.submitEnabled);
    EXPECT_EQ(rig.display.View(), "0000 [] [] [] []");

    // What the screen shows after each step: pipes with water, the four
    // boxes (user in, user out, environment in, environment out), the tank.
    struct Phase {
        CycleState state;
        std::string view;
        std::string fill;  // gallons of the last fill
        std::vector<std::string> events;
    };
    const Phase phases[] = {
        {CycleState::EnvironmentShown, "0011 [] [] [01.500] [00.500]", "03.000", {}},
        {CycleState::EnvironmentClearing, "0011 [] [] [] []", "03.000", {}},
        {CycleState::UserFlowsShown, "1100 [02.000] [01.000] [] []", "03.000", {}},
        {CycleState::Closing, "0000 [] [] [] []", "04.000", {"log", "report"}},
        {CycleState::Idle, "0000 [] [] [] []", "04.000", {"log", "report"}},
    };
    for (const Phase& p : phases) {
        ASSERT_TRUE(rig.scheduler.RunOne());
        SCOPED_TRACE(static_cast<int>(p.state));
        EXPECT_EQ(rig.cycle->state(), p.state);
        EXPECT_EQ(rig.display.View(), p.view);
        EXPECT_EQ(Format00_000(rig.display.fills.back() / kScale), p.fill);
        EXPECT_EQ(rig.events, p.events);
    }
    EXPECT_FALSE(rig.scheduler.RunOne());
    // The inflow came in before the outflow went out.
    const std::vector<double> fills(rig.display.fills.end() - 2, rig.display.fills.end());
    EXPECT_EQ(Format00_000(fills[0] / kScale), "05.000");
    EXPECT_EQ(rig.display.readouts.back().envInflow, "01.500");
    EXPECT_EQ(rig.display.readouts.back().amount, "04.000");
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].trial, 1);
    EXPECT_EQ(rig.reports[0].amount, 4);
    EXPECT_EQ(rig.reports[0].flows.envInflow, 1.5);
    EXPECT_EQ(rig.reports[0].flows.userInflow, 0);
    EXPECT_EQ(rig.display.calls.back(), "Entry");
    EXPECT_TRUE(rig.entry.submitEnabled);
    EXPECT_TRUE(rig.entry.boxesEnabled);
    EXPECT_EQ(rig.entry.inflowText, "0");
    EXPECT_EQ(rig.entry.outflowText, "0");
    EXPECT_EQ(rig.s.StartTime.seconds, 9 * 3600);
    EXPECT_EQ(rig.s.EndTime.seconds, 9 * 3600 + 1);
}

TEST(PeriodCycleSteps, StatesAndEntryStepByStep) {
    Rig rig({});
    rig.Period("1", "0");  // settle into a second period
    rig.entry.inflowText = "2";
    rig.cycle->Submit();
    const std::pair<CycleState, bool> steps[] = {
        {CycleState::EnvironmentShown, false},     // after Timer1
        {CycleState::EnvironmentClearing, false},  // after tmrEnvDelay
        {CycleState::UserFlowsShown, false},       // after tmrEnvMv
        {CycleState::Closing, false},              // after tmrUserDelay
        {CycleState::Idle, true},                  // after tmrUserMv
    };
    for (const auto& [state, enabled] : steps) {
        ASSERT_TRUE(rig.scheduler.RunOne());
        EXPECT_EQ(rig.cycle->state(), state);
        EXPECT_EQ(rig.entry.submitEnabled, enabled);
        EXPECT_EQ(rig.entry.boxesEnabled, enabled);
        EXPECT_LE(rig.scheduler.pending(), 1u);
    }
    EXPECT_FALSE(rig.scheduler.RunOne());
    EXPECT_EQ(rig.s.CurrentTrial, 2);
}

TEST(PeriodCycleSteps, WaitsOfARun) {
    struct Case {
        int env, user, expectEnv, expectUser;
    };
    const Case cases[] = {
        {0, 0, 2000, 2000},        // never set by a model login: the pacing of a visible run
        {1, 1, 1, 1},              // BATCH
        {2000, 2000, 2000, 2000},  // NONBATCH
        {-5, 7, 2000, 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.env) + "/" + std::to_string(k.user));
        Rig rig({}, [&](ExperimentState& s) {
            s.EnvDelayInterval = k.env;
            s.UserDelayInterval = k.user;
        });
        rig.scheduler.armed.clear();
        rig.Period("0", "0");
        const std::vector<std::pair<Step, int>> expected = {{Step::OpenPeriod, 1},
                                                            {Step::EndEnvironmentDisplay, k.expectEnv},
                                                            {Step::BookUserFlows, 1},
                                                            {Step::ApplyUserFlows, k.expectUser},
                                                            {Step::ClosePeriod, 1}};
        EXPECT_EQ(rig.scheduler.armed, expected);
        EXPECT_EQ(rig.s.CurrentTrial, 1);
    }
}

TEST(PeriodCycleSteps, DecisionTextsReadAsNumbers) {
    struct Case {
        std::string in, out;
        double ui, uo;
        std::string inAfterOpening, outAfterOpening;
    };
    const Case cases[] = {
        {"", "", 0, 0, "0", "0"},              // empty boxes read as 0 and show "0"
        {".", "1.2.3", 0, 1.2, ".", "1.2.3"},  // no number, or its longest leading number
        {"0.5", "12", 0.5, 12, "0.5", "12"},
        {"1.2.3", ".5", 1.2, 0.5, "1.2.3", ".5"},
        {"007", "..", 7, 0, "007", ".."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in + " / " + k.out);
        Rig rig({});
        rig.entry.inflowText = k.in;
        rig.entry.outflowText = k.out;
        rig.cycle->Submit();
        ASSERT_TRUE(rig.scheduler.RunOne());  // Timer1
        EXPECT_EQ(rig.entry.inflowText, k.inAfterOpening);
        EXPECT_EQ(rig.entry.outflowText, k.outAfterOpening);
        EXPECT_FALSE(rig.entry.boxesEnabled);
        rig.scheduler.RunAll();
        EXPECT_DOUBLE_EQ(rig.s.UserInflow[1], k.ui);
        EXPECT_DOUBLE_EQ(rig.s.UserOutflow[1], k.uo);
        EXPECT_EQ(rig.Count("log"), 1);  // the run goes on
        EXPECT_EQ(rig.entry.inflowText, "0");
        EXPECT_EQ(rig.entry.outflowText, "0");
    }
}

// --- Delayed user flows ---------------------------------------------------------

TEST(PeriodCycleUserFlows, DelaysThreeAndTwoPeriodByPeriod) {
    Settings c;
    c.inDelay = 3;
    c.outDelay = 2;
    c.backOrder = 4;
    c.forward = 2;
    c.initial = 2;
    Rig rig(c);
    ASSERT_EQ(rig.s.BackOrder, (std::vector<double>{0, 2, 2, 0, 0, 0, 0}));
    ASSERT_EQ(rig.s.ForwardDischarge, (std::vector<double>{0, 2, 0, 0, 0, 0, 0}));
    ASSERT_DOUBLE_EQ(rig.s.TotalBackOrder, 4);
    ASSERT_DOUBLE_EQ(rig.s.TotalForwardDischarge, 2);

    struct Row {
        std::string ui, uo;
        std::string shownIn, shownOut;  // value boxes of the due flows, "" when not shown
        double totalBackOrder, totalForward, stock;
        std::string readUi, readUo;
    };
    const Row rows[] = {
        {"1", "0", "02.000", "02.000", 3, 0, 2, "00.000", "00.000"},
        {"3", "1", "02.000", "", 4, 1, 4, "00.000", "00.000"},
        {"0", "2", "01.000", "01.000", 3, 2, 4, "01.000", "01.000"},
        {"2", "0", "03.000", "02.000", 2, 0, 5, "03.000", "02.000"},
        {"0", "0", "", "", 2, 0, 5, "00.000", "00.000"},
    };
    int t = 0;
    for (const Row& row : rows) {
        ++t;
        SCOPED_TRACE("period " + std::to_string(t));
        rig.display.calls.clear();
        rig.Period(row.ui, row.uo);
        EXPECT_EQ(rig.s.CurrentTrial, t);
        EXPECT_DOUBLE_EQ(rig.s.UserInflow[t], std::stod(row.ui));
        EXPECT_DOUBLE_EQ(rig.s.UserOutflow[t], std::stod(row.uo));
        EXPECT_DOUBLE_EQ(rig.s.TotalBackOrder, row.totalBackOrder);
        EXPECT_DOUBLE_EQ(rig.s.TotalForwardDischarge, row.totalForward);
        EXPECT_NEAR(rig.Gallons(), row.stock, 1e-12);
        const auto& calls = rig.display.calls;
        auto shown = [&](const std::string& box) {
            for (const std::string& call : calls)
                if (call.rfind("Show " + box + " ", 0) == 0) return call.substr(6 + box.size());
            return std::string();
        };
        EXPECT_EQ(shown("UserIn"), row.shownIn);
        EXPECT_EQ(shown("UserOut"), row.shownOut);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Pipe 0 on"), row.shownIn.empty() ? 0 : 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Pipe 1 on"), row.shownOut.empty() ? 0 : 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Clear UserIn"), row.shownIn.empty() ? 0 : 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Clear UserOut"), row.shownOut.empty() ? 0 : 1);
        const Readouts& r = rig.cycle->readouts();
        EXPECT_EQ(r.userInflow, row.readUi);
        EXPECT_EQ(r.userOutflow, row.readUo);
        EXPECT_EQ(r.amount, Format00_000(row.stock));
        EXPECT_EQ(r.envInflow, "00.000");
        EXPECT_EQ(r.envOutflow, "00.000");
    }
    // The decision of period 4 is still on its way.
    EXPECT_EQ(rig.s.inFlowTPAfter, 3);
    EXPECT_EQ(rig.s.outFlowTPAfter, 2);
}

TEST(PeriodCycleUserFlows, DelayScheduleSwitch) {
    struct Case {
        int length;
        int delayAfterRun;
        double totals;  // TotalBackOrder = TotalForwardDischarge after the run
    };
    const Case cases[] = {
        {3, 0, 2 + 3 + 4 + 5},  // the switch in period 3: decisions of periods 2 to 5 never arrive
        {0, 2, 5},              // never switches: only the last decision is still on its way
        {5, 2, 5},              // the end period is the last period: no switch
        {7, 2, 5},              // beyond the run
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("length " + std::to_string(k.length));
        Settings c;
        c.inDelay = 2;
        c.outDelay = 2;
        c.inLength = k.length;
        c.outLength = k.length;
        Rig rig(c);
        ASSERT_EQ(rig.s.InDelayChangeTrial[0], k.length);
        std::vector<int> delays;
        std::vector<std::string> arrived;
        for (int t = 1; t <= 5; ++t) {
            const std::string v = std::to_string(t);
            rig.Period(v, v);
            delays.push_back(rig.s.inFlowTPAfter);
            arrived.push_back(rig.cycle->readouts().userInflow);
            EXPECT_EQ(rig.s.outFlowTPAfter, rig.s.inFlowTPAfter);
        }
        if (k.length == 3) {
            EXPECT_EQ(delays, (std::vector<int>{2, 2, 0, 0, 0}));
            // Only the decision of period 1 arrives, in period 2, before the switch.
            EXPECT_EQ(arrived, (std::vector<std::string>{"00.000", "01.000", "00.000", "00.000", "00.000"}));
        }
        EXPECT_EQ(delays.back(), k.delayAfterRun);
        EXPECT_DOUBLE_EQ(rig.s.TotalBackOrder, k.totals);
        EXPECT_DOUBLE_EQ(rig.s.TotalForwardDischarge, k.totals);
        EXPECT_NEAR(rig.Gallons(), 2, 1e-12);  // equal inflows and outflows
    }
}

TEST(PeriodCycleUserFlows, SwitchedDelayRoundsHalfToEven) {
    const std::pair<double, int> cases[] = {{2.5, 2}, {3.5, 4}, {1.4, 1}, {-0.5, 0}, {1e9, 32767}};
    for (const auto& [value, delay] : cases) {
        SCOPED_TRACE(value);
        Settings c;
        c.inLength = 1;
        Rig rig(c, [&](ExperimentState& s) { s.inFlowDelayValue[1] = value; });
        rig.Period("1", "0");
        EXPECT_EQ(rig.s.inFlowTPAfter, delay);
        rig.Period("1", "0");  // odd delays still keep every index in range
        EXPECT_EQ(rig.s.CurrentTrial, 2);
    }
}

TEST(PeriodCycleUserFlows, DelayOneAndNegativeDecisions) {
    Settings c;
    c.inDelay = 1;
    c.outDelay = 1;
    c.initial = 5;
    Rig rig(c);
    rig.Decide(Decision({{"UI", 2}, {"UO", 0.5}}));
    EXPECT_NEAR(rig.Gallons(), 6.5, 1e-12);  // delivered in the same period, before the goal test
    EXPECT_DOUBLE_EQ(rig.s.TotalBackOrder, 0);
    EXPECT_EQ(rig.cycle->readouts().userInflow, "02.000");
    // A negative decision never moves the stock, and leaves the total when due.
    rig.Decide(Decision({{"UI", -3}, {"UO", -1}}));
    EXPECT_NEAR(rig.Gallons(), 6.5, 1e-12);
    EXPECT_DOUBLE_EQ(rig.s.TotalBackOrder, 0);
    EXPECT_EQ(rig.cycle->readouts().userInflow, "-03.000");
    // An outflow larger than the stock is carried out in full.
    rig.Decide(Decision({{"UO", 10}}));
    EXPECT_NEAR(rig.Gallons(), -3.5, 1e-12);
    EXPECT_EQ(rig.cycle->readouts().amount, "-03.500");
}

// --- Environment flows ----------------------------------------------------------

TEST(PeriodCycleEnvironment, FlowsActAtOnceBeforeTheUserFlows) {
    struct Case {
        std::vector<std::pair<std::string, double>> words;
        bool acts;
        double change;
        std::string readIn, readOut;
    };
    const Case cases[] = {
        {{{"EI", 1.5}, {"EO", 0.5}}, true, 1, "01.500", "00.500"},
        {{{"EI", -1}, {"EO", 2}}, true, -3, "-01.000", "02.000"},
        {{{"EI", -1}, {"EO", -2}}, false, 0, "-01.000", "-02.000"},
        {{{"EI", 0}, {"EO", 3}}, true, -3, "00.000", "03.000"},
        {{{"EI", 2}}, true, 2, "02.000", "00.000"},
        {{}, true, 0, "00.000", "00.000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.readIn + " " + k.readOut);
        Settings c;
        c.initial = 4;
        Rig rig(c);
        ASSERT_DOUBLE_EQ(rig.s.AmountInTank, 1434);
        rig.display.calls.clear();
        rig.Decide(Decision(k.words));
        const auto& calls = rig.display.calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Pipe 2 on"), k.acts ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Pipe 3 on"), k.acts ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Show EnvIn " + k.readIn), k.acts ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Clear EnvOut"), k.acts ? 1 : 0);
        // The first fill of the period is the stock after the environment flows.
        if (k.acts) {
            ASSERT_FALSE(rig.display.fills.empty());
            EXPECT_NEAR(rig.display.fills[1] / kScale, 4 + k.change, 1e-12);
        }
        EXPECT_NEAR(rig.Gallons(), 4 + k.change, 1e-12);
        EXPECT_EQ(rig.cycle->readouts().envInflow, k.readIn);
        EXPECT_EQ(rig.cycle->readouts().envOutflow, k.readOut);
    }
}

TEST(PeriodCycleEnvironment, OneAndAHalfInHalfOutFromFourGallonsIsExact) {
    Settings c;
    c.initial = 4;
    Rig rig(c);
    rig.cycle->SubmitDecision(Decision({{"EI", 1.5}, {"EO", 0.5}}));
    ASSERT_TRUE(rig.scheduler.RunOne());  // Timer1 shows the environment step
    EXPECT_EQ(rig.display.fills.back(), 1792.5);
    rig.scheduler.RunAll();
    EXPECT_EQ(rig.s.AmountInTank, 1792.5);
}

TEST(PeriodCycleEnvironment, FlowsOfADecisionBelongToThePeriodItOpens) {
    Rig rig({}, [](ExperimentState& s) {
        // A series shorter than the run is extended with 0.
        s.EnvInflow.assign(2, 0.0);
        s.EnvOutflow.assign(2, 0.0);
    });
    const double ei[] = {1, 0.5, 0, 2, 0.25};
    for (int t = 1; t <= 5; ++t) {
        rig.Decide(Decision({{"EI", ei[t - 1]}, {"EO", 0.125 * t}}));
        EXPECT_EQ(rig.cycle->readouts().envInflow, Format00_000(ei[t - 1]));
    }
    for (int t = 1; t <= 5; ++t) {
        EXPECT_DOUBLE_EQ(rig.s.EnvInflow.at(t), ei[t - 1]);
        EXPECT_DOUBLE_EQ(rig.s.EnvOutflow.at(t), 0.125 * t);
    }
    // A decision after the last period plays nothing.
    rig.Decide(Decision({{"EI", 9}}));
    EXPECT_EQ(rig.s.CurrentTrial, 5);
    EXPECT_EQ(rig.Count("run over"), 1);
}

// --- Bonus ------------------------------------------------------------------------

TEST(PeriodCycleBonus, RoundHalfUp) {
    struct Case {
        double x, b, expected;
    };
    const Case cases[] = {
        {2.5, 1, 3},         {-2.5, 1, -2},         {0.125, 100, 0.13},  {3.8996, 1000, 3.9}, {3.8994, 1000, 3.899},
        {4.1004, 1000, 4.1}, {4.1006, 1000, 4.101}, {1.0005, 1000, 1.0},  // the stored double lies below the half; the
                                                                          // extended product keeps that
    };
    for (const Case& k : cases) EXPECT_EQ(RoundHalfUp(k.x, k.b), k.expected) << k.x << " " << k.b;
}

TEST(PeriodCycleBonus, BandEdges) {
    const std::pair<double, bool> cases[] = {
        {3.9, true},     {4.1, true}, {3.8996, true}, {3.8994, false}, {4.1004, true},
        {4.1006, false}, {4.0, true}, {4.05, true},   {4.2, false},    {-1, false},
    };
    for (const auto& [gallons, inside] : cases) {
        SCOPED_TRACE(gallons);
        Settings c;
        c.initial = gallons;
        Rig rig(c);
        // No environment action and nothing due: the period ends where it began.
        const Outcome o = ProjectPeriod(rig.s, Decision({{"EI", -1}, {"EO", -1}}).decision);
        EXPECT_EQ(o.stock, rig.s.AmountInTank);
        EXPECT_DOUBLE_EQ(o.currentBonus, inside ? 0.05 : 0);
        EXPECT_DOUBLE_EQ(o.totalBonus, inside ? 5.05 : 5);
    }
}

TEST(PeriodCycleBonus, InAndOutOfTheBandAndTenPeriodsInIt) {
    Settings c;
    c.initial = 4;
    c.maxTrial = 12;
    Rig rig(c);
    // 4.05 then 4.2 gallons.
    rig.Decide(Decision({{"EI", 0.05}}));
    EXPECT_EQ(rig.display.calls.back(), "Entry");
    EXPECT_EQ(rig.display.calls[rig.display.calls.size() - 2], "Bonus 00.050 05.050");
    rig.Decide(Decision({{"EI", 0.15}}));
    EXPECT_EQ(rig.display.calls[rig.display.calls.size() - 2], "Bonus 00.000 05.050");
    // Back to the goal, then ten periods inside the band.
    rig.Decide(Decision({{"EO", 0.2}}));
    EXPECT_DOUBLE_EQ(rig.s.TotalBonus, 5.1);
    Rig ten(Settings{.maxTrial = 10, .initial = 4});
    for (int t = 1; t <= 10; ++t) ten.Period("0", "0");
    EXPECT_EQ(ten.display.calls[ten.display.calls.size() - 2], "Bonus 00.050 05.500");
    EXPECT_NEAR(ten.s.TotalBonus, 5.5, 1e-12);
    EXPECT_EQ(ten.Count("endRun"), 1);
}

// --- Whole run and its period log ------------------------------------------------

// The six readouts in one line, to compare them at once.
std::string ReadoutLine(const Readouts& r) {
    return r.envInflow + " " + r.envOutflow + " " + r.userInflow + " " + r.userOutflow + " " + r.goal + " " + r.amount;
}

// A hidden run plays each period at once, with no cycle. Its outcomes give
// the readouts the task window of a shown run displays for the same
// decisions, and its state reports carry the same flows.
TEST(PeriodCycleRun, HiddenRunGivesTheReadoutsAWindowShows) {
    Settings c;
    c.inDelay = 2;
    c.outDelay = 3;
    c.backOrder = 1.5;
    c.forward = 0.5;
    Rig shown(c);
    Rig hidden(c, {}, true);

    const ModelDecision decisions[] = {
        Decision({{"UI", 2}, {"UO", 0.25}}),
        Decision({{"UI", -1.5}, {"UO", 3}, {"EI", 0.75}, {"EO", 2}}),
        Decision({{"UO", 1}}),
        Decision({{"UI", 0.125}, {"EI", -1}, {"EO", -1}}),
        Decision({{"UI", 4}, {"UO", 0}}),
    };
    for (const ModelDecision& d : decisions) {
        shown.Decide(d);
        hidden.Decide(d);
        SCOPED_TRACE("period " + std::to_string(hidden.s.CurrentTrial));
        ASSERT_FALSE(shown.display.readouts.empty());
        EXPECT_EQ(ReadoutLine(hidden.LastReadouts()), ReadoutLine(shown.display.readouts.back()));
        EXPECT_EQ(hidden.s.AmountInTank, shown.s.AmountInTank);
        EXPECT_EQ(hidden.s.TotalBonus, shown.s.TotalBonus);
        ASSERT_EQ(hidden.reports.size(), shown.reports.size());
        const ReadoutFlows& mine = hidden.reports.back().flows;
        const ReadoutFlows& theirs = shown.reports.back().flows;
        EXPECT_EQ(Format00_000(mine.envInflow) + Format00_000(mine.envOutflow) + Format00_000(mine.userInflow) +
                      Format00_000(mine.userOutflow),
                  shown.display.readouts.back().envInflow + shown.display.readouts.back().envOutflow +
                      shown.display.readouts.back().userInflow + shown.display.readouts.back().userOutflow);
        EXPECT_EQ(mine.userInflow, theirs.userInflow);
        EXPECT_EQ(mine.userOutflow, theirs.userOutflow);
    }
}

TEST(PeriodCycleRun, WholeRunWritesItsPeriodLog) {
    TempDir dir;
    PeriodLog log(dir.file("Data.txt"));
    ASSERT_EQ(log.WritePeriodLogHeader(), "");
    Settings c;
    c.inDelay = 3;
    c.outDelay = 2;
    c.backOrder = 4;
    c.forward = 2;
    Rig rig(c, [](ExperimentState& s) { s.Version = "BATCH"; });
    std::size_t linesAtEndRun = 0;
    rig.onLog = [&] { ASSERT_EQ(log.WritePeriodLogLine(rig.s, {2026, 3, 7}), ""); };
    rig.onEndRun = [&] {
        const std::string text = ReadFile(log.path());
        linesAtEndRun = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    rig.Decide(Decision({{"UI", 1}, {"UO", 0}}));
    rig.Decide(Decision({{"UI", 3}, {"UO", 1}}));
    rig.Decide(Decision({{"UI", 0}, {"UO", 2}}));
    rig.Decide(Decision({{"UI", 2}, {"UO", 0}}));
    rig.Decide(Decision({{"UI", 0}, {"UO", 0}, {"EI", 0.5}, {"EO", 1.5}}));

    const std::string text = ReadFile(log.path());
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], PeriodLogHeaderLine());
    const std::vector<std::string> expected = {
        // Subject Version Trial Date StartTime EndTime CurrentBonus TotalBonus UserInflow UserOutflow EnvInflow
        // EnvOutflow Amount BackOrder TotalBackOrder ForwardDischarge TotalForwardDischarge GoalAmount DelayUI
        // DelayUO GoalUpperBound GoalLowerBound
        "m01\tBATCH\t1\t2026-03-07\t09:00:00\t09:00:01\t0\t5\t1\t0\t0\t0\t2\t2\t3\t2\t0\t4\t3\t2\t0.1\t0.1",
        "m01\tBATCH\t2\t2026-03-07\t09:00:02\t09:00:03\t0.05\t5.05\t3\t1\t0\t0\t4\t2\t4\t0\t1\t4\t3\t2\t0.1\t0.1",
        "m01\tBATCH\t3\t2026-03-07\t09:00:04\t09:00:05\t0.05\t5.1\t0\t2\t0\t0\t4\t0\t3\t0\t2\t4\t3\t2\t0.1\t0.1",
        "m01\tBATCH\t4\t2026-03-07\t09:00:06\t09:00:07\t0\t5.1\t2\t0\t0\t0\t5\t0\t2\t0\t0\t4\t3\t2\t0.1\t0.1",
        "m01\tBATCH\t5\t2026-03-07\t09:00:08\t09:00:09\t0.05\t5.15\t0\t0\t0.5\t1.5\t4\t0\t2\t0\t0\t4\t3\t2\t0.1\t0.1",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]) << "period " << i + 1;
    EXPECT_EQ(linesAtEndRun, 6u);  // EndRun follows the last period's line
    EXPECT_EQ(rig.events.back(), "endRun");
    EXPECT_EQ(rig.Count("report"), 5);
    EXPECT_EQ(rig.Count("log"), 5);
}

TEST(PeriodCycleRun, OnePeriodRunAndSubmitsAfterTheLast) {
    Rig rig(Settings{.maxTrial = 1});
    rig.Period("2", "1");
    EXPECT_EQ(rig.events, (std::vector<std::string>{"log", "report", "endRun"}));
    EXPECT_EQ(rig.s.CurrentTrial, 1);
    EXPECT_EQ(rig.cycle->state(), CycleState::Idle);

    // The next decision is answered with END_PROGRAM and nothing else happens.
    const ExperimentState before = rig.s;
    rig.events.clear();
    rig.display.calls.clear();
    rig.Decide(Decision({{"UI", 4}, {"UO", 3}}));
    EXPECT_EQ(rig.events, std::vector<std::string>{"run over"});
    EXPECT_EQ(rig.display.calls, std::vector<std::string>{"Entry"});  // Submit disabled
    EXPECT_FALSE(rig.entry.submitEnabled);
    EXPECT_EQ(rig.cycle->state(), CycleState::Idle);
    EXPECT_EQ(rig.s.CurrentTrial, 1);
    EXPECT_EQ(rig.s.UserInflow, before.UserInflow);
    EXPECT_EQ(rig.s.UserOutflow, before.UserOutflow);
    EXPECT_EQ(rig.s.AmountInTank, before.AmountInTank);
    EXPECT_EQ(rig.s.TotalBackOrder, before.TotalBackOrder);
    EXPECT_EQ(rig.s.TotalBonus, before.TotalBonus);
    EXPECT_EQ(rig.s.EndTime.seconds, before.EndTime.seconds);
    EXPECT_EQ(rig.cycle->readouts().userInflow, "00.000");
    // Again: each Submit after the last period gets its own answer.
    rig.Decide(Decision({}));
    EXPECT_EQ(rig.Count("run over"), 2);
}

TEST(PeriodCycleRun, NoClientLoggedInSendsNoStateReport) {
    Rig rig(Settings{.maxTrial = 2});
    rig.loggedIn = false;
    rig.Period("1", "1");
    rig.Period("1", "1");
    EXPECT_EQ(rig.events, (std::vector<std::string>{"log", "log", "endRun"}));
    // Empty hooks, as a hidden run without a client has them.
    ExperimentState s = LoggedIn(Settings{.maxTrial = 2});
    DecisionEntry entry;
    BackToBackScheduler scheduler;
    CycleDisplay nothing;
    LoadRunNumbers(s);
    PeriodCycle cycle(s, entry, scheduler, nothing, CycleHooks{});
    scheduler.Attach(&cycle);
    cycle.Load();
    for (int i = 0; i < 3; ++i) {
        cycle.Submit();
        scheduler.RunAll();
    }
    EXPECT_EQ(s.CurrentTrial, 2);
    EXPECT_EQ(cycle.state(), CycleState::Idle);
}

// --- Submits that arrive while a period is played out ------------------------------

TEST(PeriodCycleHeld, SubmitsInEveryStateRunInTheirOrder) {
    Settings c;
    c.maxTrial = 6;
    c.inDelay = 1;
    c.outDelay = 1;
    Rig rig(c);
    rig.cycle->SubmitDecision(Decision({{"UI", 1}, {"EI", 0.25}}));  // period 1
    // One arrival in each state of period 1.
    EXPECT_EQ(rig.cycle->state(), CycleState::Opening);
    rig.cycle->SubmitDecision(Decision({{"UI", 2}, {"EI", 0.5}}));  // period 2
    ASSERT_TRUE(rig.scheduler.RunOne());
    EXPECT_EQ(rig.cycle->state(), CycleState::EnvironmentShown);
    rig.entry.inflowText = "3";
    rig.entry.outflowText = "";
    rig.cycle->Submit();  // period 3, from the entry: its texts as they are now
    rig.entry.inflowText = "99";
    ASSERT_TRUE(rig.scheduler.RunOne());
    EXPECT_EQ(rig.cycle->state(), CycleState::EnvironmentClearing);
    rig.cycle->SubmitDecision(Decision({{"UO", 1}, {"EO", 0.75}}));  // period 4
    ASSERT_TRUE(rig.scheduler.RunOne());
    EXPECT_EQ(rig.cycle->state(), CycleState::UserFlowsShown);
    rig.cycle->SubmitDecision(Decision({{"UI", 4}}));  // period 5
    ASSERT_TRUE(rig.scheduler.RunOne());
    EXPECT_EQ(rig.cycle->state(), CycleState::Closing);
    rig.cycle->SubmitDecision(Decision({{"UI", 5}, {"EI", 1}}));  // period 6
    rig.cycle->SubmitDecision(Decision({{"UI", 6}, {"EI", 7}}));  // after the last period
    EXPECT_EQ(rig.cycle->heldSubmits(), 6u);
    // Nothing of the held decisions has touched the run yet.
    EXPECT_DOUBLE_EQ(rig.s.EnvInflow[2], 0);
    EXPECT_DOUBLE_EQ(rig.s.EnvOutflow[1], 0);

    while (rig.scheduler.RunOne()) EXPECT_LE(rig.scheduler.pending(), 1u);  // never a second chain

    EXPECT_EQ(rig.cycle->heldSubmits(), 0u);
    EXPECT_EQ(rig.s.CurrentTrial, 6);
    EXPECT_EQ(rig.s.UserInflow, (std::vector<double>{0, 1, 2, 3, 0, 4, 5, 0}));
    EXPECT_EQ(rig.s.UserOutflow, (std::vector<double>{0, 0, 0, 0, 1, 0, 0, 0}));
    const std::vector<double> envIn = {0, 0.25, 0.5, 0, 0, 0, 1, 0};  // nothing after the last period
    const std::vector<double> envOut = {0, 0, 0, 0, 0.75, 0, 0, 0};
    for (std::size_t t = 0; t < envIn.size(); ++t) {
        EXPECT_DOUBLE_EQ(rig.s.EnvInflow.at(t), envIn[t]) << t;
        EXPECT_DOUBLE_EQ(rig.s.EnvOutflow.at(t), envOut[t]) << t;
    }
    EXPECT_NEAR(rig.Gallons(), 2 + (1 + 2 + 3 + 4 + 5 - 1) + (0.25 + 0.5 + 1 - 0.75), 1e-12);
    EXPECT_EQ(rig.Count("log"), 6);
    EXPECT_EQ(rig.Count("report"), 6);
    EXPECT_EQ(rig.Count("endRun"), 1);
    EXPECT_EQ(rig.events.back(), "run over");
    const auto timer1 = std::count_if(rig.scheduler.armed.begin(), rig.scheduler.armed.end(),
                                      [](const auto& a) { return a.first == Step::OpenPeriod; });
    EXPECT_EQ(timer1, 7);  // six periods and the Submit after the last
}

TEST(PeriodCycleHeld, HeldSubmitsAreBoundedAndKeepTheLastValueOfEachKey) {
    Rig rig(Settings{.maxTrial = 3});
    rig.Period("1", "0");
    rig.cycle->Submit();
    // A decision of many words is held as one value per key.
    std::vector<std::pair<std::string, double>> words;
    for (int i = 1; i <= 5000; ++i) words.emplace_back(i % 2 ? "UI" : "EI", i);
    const ModelDecision big = Decision(words);
    EXPECT_EQ(rig.cycle->SubmitDecision(big), DecisionVerdict::Held);
    int held = 1, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        const DecisionVerdict v = rig.cycle->SubmitDecision(Decision({{"UI", 1}}));
        held += v == DecisionVerdict::Held;
        refused += v == DecisionVerdict::Refused;
    }
    EXPECT_EQ(held, static_cast<int>(kMaxHeldSubmits));
    EXPECT_EQ(refused, 2001 - static_cast<int>(kMaxHeldSubmits));
    EXPECT_EQ(rig.cycle->heldSubmits(), kMaxHeldSubmits);
    rig.cycle->Submit();  // a button Submit past the bound is dropped
    EXPECT_EQ(rig.cycle->heldSubmits(), kMaxHeldSubmits);
    rig.scheduler.RunAll();
    EXPECT_EQ(rig.s.CurrentTrial, 3);
    EXPECT_DOUBLE_EQ(rig.s.UserInflow.at(3), 4999);  // the last UI of the big decision
    EXPECT_DOUBLE_EQ(rig.s.EnvInflow.at(3), 5000);   // and its last EI
    EXPECT_EQ(rig.Count("run over"), static_cast<int>(kMaxHeldSubmits) - 1);
    EXPECT_EQ(rig.Count("log"), 3);
    EXPECT_EQ(rig.cycle->heldSubmits(), 0u);
}

// A decision whose numbers would carry the stock or a total past the range
// of a double is refused and leaves the run as it was.
TEST(PeriodCycleGuards, DecisionsThatWouldOverflowTheRunAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        Settings settings;
        std::vector<std::pair<std::string, double>> first;   // accepted, played
        std::vector<std::pair<std::string, double>> second;  // refused
    };
    const Case cases[] = {
        {"stock past the range", {}, {}, {{"UI", 1e308}, {"UO", 1e308}, {"EI", 1e308}, {"EO", -1e308}}},
        {"environment inflow", {}, {}, {{"EI", 1e308}}},
        {"back orders add up", {.inDelay = 3}, {{"UI", -1e308}}, {{"UI", -1e308}}},
        {"a discharge that would overflow the stock when due", {.outDelay = 3}, {}, {{"UO", 1e308}}},
        {"infinite inflow", {}, {}, {{"UI", inf}}},
        {"not a number", {}, {}, {{"UO", nan}}},
        {"due inflow overflows the stock", {.inDelay = 1}, {{"UI", 4e305}}, {{"UI", 4e305}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Rig rig(k.settings);
        if (!k.first.empty()) rig.Decide(Decision(k.first));
        const ExperimentState before = rig.s;
        const DecisionEntry entryBefore = rig.entry;
        const std::size_t events = rig.events.size();
        EXPECT_EQ(rig.cycle->SubmitDecision(Decision(k.second)), DecisionVerdict::Refused);
        EXPECT_EQ(rig.cycle->state(), CycleState::Idle);
        EXPECT_EQ(rig.scheduler.pending(), 0u);
        EXPECT_EQ(rig.events.size(), events);
        EXPECT_EQ(rig.s.CurrentTrial, before.CurrentTrial);
        EXPECT_EQ(rig.s.AmountInTank, before.AmountInTank);
        EXPECT_EQ(rig.s.EnvInflow, before.EnvInflow);
        EXPECT_EQ(rig.s.EnvOutflow, before.EnvOutflow);
        EXPECT_EQ(rig.entry.inflowText, entryBefore.inflowText);
        EXPECT_EQ(rig.entry.outflowText, entryBefore.outflowText);
        // The run goes on with a sound decision.
        rig.Decide(Decision({{"UI", 1}}));
        EXPECT_EQ(rig.s.CurrentTrial, before.CurrentTrial + 1);
        EXPECT_TRUE(std::isfinite(rig.s.AmountInTank));
        EXPECT_TRUE(std::isfinite(rig.s.TotalBackOrder));
        EXPECT_TRUE(std::isfinite(rig.s.TotalForwardDischarge));
    }
    // Held while a period plays out, it is refused when its turn comes and
    // the next held decision still runs.
    Rig rig(Settings{.inDelay = 1, .outDelay = 1});
    rig.cycle->SubmitDecision(Decision({{"UI", 1}}));
    ModelDecision bad = Decision({{"EI", 1e308}});
    bad.received = "DECISION EI 1e308";
    EXPECT_EQ(rig.cycle->SubmitDecision(bad), DecisionVerdict::Held);
    EXPECT_EQ(rig.cycle->SubmitDecision(Decision({{"UI", 2}})), DecisionVerdict::Held);
    rig.scheduler.RunAll();
    EXPECT_EQ(rig.events, (std::vector<std::string>{"log", "report", "refused DECISION EI 1e308", "log", "report"}));
    EXPECT_EQ(rig.s.CurrentTrial, 2);
    EXPECT_DOUBLE_EQ(rig.s.EnvInflow.at(2), 0);
    EXPECT_DOUBLE_EQ(rig.s.UserInflow.at(2), 2);
}

TEST(PeriodCycleHeld, AStaleTimerStartsNothing) {
    Rig rig({});
    rig.cycle->Fire(Step::ClosePeriod);  // Idle: no closing step
    rig.cycle->Fire(Step::OpenPeriod);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_EQ(rig.s.CurrentTrial, 0);
    rig.cycle->Submit();
    ASSERT_TRUE(rig.scheduler.RunOne());  // the period opens
    rig.cycle->Fire(Step::OpenPeriod);    // a second opening would start a second chain
    rig.scheduler.RunAll();
    EXPECT_EQ(rig.s.CurrentTrial, 1);
    EXPECT_EQ(rig.Count("log"), 1);
}

TEST(PeriodCycleHeld, ACycleDestroyedByEndRunStopsCleanly) {
    Rig rig(Settings{.maxTrial = 1});
    rig.onEndRun = [&] {
        rig.scheduler.Attach(nullptr);
        rig.cycle.reset();  // the window is unloaded while EndRun runs
    };
    rig.cycle->Submit();
    ASSERT_TRUE(rig.scheduler.RunOne());
    rig.cycle->SubmitDecision(Decision({{"UI", 1}}));  // held, never carried out
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.scheduler.RunOne());
    EXPECT_FALSE(rig.cycle);
    EXPECT_EQ(rig.events.back(), "endRun");
    EXPECT_EQ(rig.scheduler.pending(), 0u);
}

// --- Settings outside the checked ranges ------------------------------------------

TEST(PeriodCycleGuards, OddDelaysAndShortHistoriesStayInRange) {
    struct Case {
        int in, out;
    };
    const Case cases[] = {{-3, 40}, {40, -3}, {0, 0}, {32767, -32768}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.in) + "/" + std::to_string(k.out));
        Rig rig({}, [&](ExperimentState& s) {
            s.inFlowTPAfter = static_cast<std::int16_t>(k.in);
            s.outFlowTPAfter = static_cast<std::int16_t>(k.out);
            s.InDelayChangeTrial.clear();
            s.OutDelayChangeTrial.clear();
            s.EnvInflow.assign(1, 0.0);
            s.EnvOutflow.assign(1, 0.0);
            s.BackOrder.assign(2, 0.0);
            s.UserInflow.assign(3, 0.0);
        });
        for (int t = 1; t <= 5; ++t) rig.Decide(Decision({{"UI", 1}, {"UO", 1}, {"EI", 0.5}}));
        EXPECT_EQ(rig.s.CurrentTrial, 5);
        EXPECT_EQ(rig.Count("log"), 5);
        EXPECT_DOUBLE_EQ(rig.s.UserInflow.at(5), 1);
        EXPECT_TRUE(std::isfinite(rig.Gallons()));
    }
}

}  // namespace

namespace {

// The period's line is written before its state report, so a run left
// right after a report (a reset or a quit within the closing step's yield)
// already holds that period's line; leaving writes nothing more.
TEST(PeriodCycleLeave, AReportedPeriodIsAlreadyLogged) {
    Rig rig(Settings{.maxTrial = 1});
    rig.cycle->SubmitDecision(Decision({{"UI", 2}}));
    while (rig.cycle->state() != CycleState::Closing) ASSERT_TRUE(rig.scheduler.RunOne());
    rig.cycle->SubmitDecision(Decision({{"UI", 5}}));  // held, to be dropped with the run
    EXPECT_EQ(rig.events, (std::vector<std::string>{"log", "report"}));
    rig.cycle->Cancel();
    EXPECT_EQ(rig.cycle->heldSubmits(), 0u);
    EXPECT_EQ(rig.scheduler.pending(), 0u);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"log", "report"}));  // no endRun
}

// A run whose driver is gone keeps no half-played period: from whichever
// state, the rest of the period is played at once through its hooks (line,
// report, EndRun after the last), and held Submits are forgotten.
TEST(PeriodCycleLeave, FinishPeriodPlaysTheRestOfThePeriodAtOnce) {
    for (const int maxTrial : {1, 3}) {
        for (int steps = 0; steps < 5; ++steps) {  // Opening .. Closing
            SCOPED_TRACE("MaxTrial " + std::to_string(maxTrial) + ", steps run " + std::to_string(steps));
            Rig rig(Settings{.maxTrial = maxTrial});
            rig.cycle->SubmitDecision(Decision({{"UI", 2}, {"EI", 1}}));
            for (int i = 0; i < steps; ++i) ASSERT_TRUE(rig.scheduler.RunOne());
            rig.cycle->SubmitDecision(Decision({{"UI", 5}}));  // held, then forgotten
            rig.cycle->FinishPeriod();
            EXPECT_EQ(rig.cycle->state(), CycleState::Idle);
            EXPECT_EQ(rig.cycle->heldSubmits(), 0u);
            EXPECT_EQ(rig.scheduler.pending(), 0u);
            EXPECT_EQ(rig.s.CurrentTrial, 1);
            EXPECT_DOUBLE_EQ(rig.s.UserInflow[1], 2);
            EXPECT_NEAR(rig.Gallons(), 3, 1e-12);
            std::vector<std::string> want = {"log", "report"};
            if (maxTrial == 1) want.push_back("endRun");
            EXPECT_EQ(rig.events, want);
            rig.cycle->FinishPeriod();  // in Idle: nothing
            EXPECT_EQ(rig.events, want);
        }
    }
}

// In a model's run the window's Submit plays nothing; the model's decisions do.
TEST(PeriodCycleHeld, AModelsRunTakesNoSubmitFromTheWindow) {
    Rig rig(Settings{.maxTrial = 3});
    rig.entry.modelDriven = true;
    rig.Period("5", "1");
    EXPECT_EQ(rig.s.CurrentTrial, 0);
    EXPECT_EQ(rig.cycle->state(), CycleState::Idle);
    EXPECT_EQ(rig.Decide(Decision({{"UI", 2}})), DecisionVerdict::Started);
    rig.cycle->SubmitDecision(Decision({{"UI", 3}}));
    rig.cycle->Submit();  // while the model's period runs: not held either
    EXPECT_EQ(rig.cycle->heldSubmits(), 0u);
    rig.scheduler.RunAll();
    EXPECT_EQ(rig.s.CurrentTrial, 2);
    EXPECT_EQ(rig.s.UserInflow, (std::vector<double>{0, 2, 3, 0, 0}));
}

TEST(PeriodCycleLeave, LeftBeforeItsReportAPeriodWritesNothing) {
    for (int steps = 0; steps < 4; ++steps) {  // Opening .. UserFlowsShown
        Rig rig(Settings{.maxTrial = 3});
        rig.cycle->SubmitDecision(Decision({{"UI", 2}}));
        for (int i = 0; i < steps; ++i) ASSERT_TRUE(rig.scheduler.RunOne());
        rig.cycle->Cancel();
        EXPECT_FALSE(rig.scheduler.RunOne());
        EXPECT_EQ(rig.Count("log"), 0);
    }
}

}  // namespace
