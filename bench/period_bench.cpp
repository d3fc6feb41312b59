// In-process cost of one period of the cycle: Submit and its five steps run
// back to back, with no display. Once with a log hook that does nothing, once
// with the real period log appending one line per period to a file in a
// temporary folder. Prints nanoseconds per period.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "recording/PeriodLog.h"
#include "simulation/BackToBackScheduler.h"
#include "simulation/PeriodCycle.h"

using namespace wendrick;

namespace {

ExperimentState RunState(int periods) {
    ExperimentState s;
    s.SubjectId = "bench";
    s.Version = "BATCH";
    s.MaxTrial = periods;
    s.InitialAmountInTank = 4;
    s.GoalAmount = 4;
    s.InitialBackOrder = 2;
    s.InitialForwardDischarge = 2;
    s.MaxNumberOfAScenarioType = 100;
    s.InDelayStageCount = 1;
    s.OutDelayStageCount = 1;
    s.inFlowDelayValue = {3, 0};
    s.inFlowDelayLength = {0, 0};
    s.outFlowDelayValue = {2, 0};
    s.outFlowDelayLength = {0, 0};
    s.inFlowTPAfter = 3;
    s.outFlowTPAfter = 2;
    s.InDelayChangeTrial.assign(101, 0);
    s.OutDelayChangeTrial.assign(101, 0);
    s.StandardPayment = 5.0;
    s.PeriodBonus = 0.05;
    s.GoalUpperBound = 0.1;
    s.GoalLowerBound = 0.1;
    s.NumberOfMarks = 10;
    s.UnitName = "Gallons";
    s.UserMvInterval = 1;
    s.EnvMvInterval = 1;
    s.UserDelayInterval = 1;
    s.EnvDelayInterval = 1;
    RecreateOrderHistories(s);
    BuildMarkLabels(s);
    s.TankCapacity = 10.0;
    SizeEnvironmentSeries(s);
    InitRun(s);
    return s;
}

// Runs `periods` periods driven by model decisions; returns ns per period.
double Measure(int periods, const std::function<void(const ExperimentState&)>& logLine) {
    ExperimentState s = RunState(periods);
    DecisionEntry entry;
    BackToBackScheduler scheduler;
    CycleDisplay nothing;
    CycleHooks hooks;
    hooks.loggedIn = [] { return true; };
    hooks.reportPeriod = [](const PeriodReport&) {};
    hooks.writePeriodLogLine = [&] { logLine(s); };
    hooks.endRun = [] {};
    hooks.now = [] { return TimeOfDay{12 * 3600}; };
    PeriodCycle cycle(s, entry, scheduler, nothing, hooks);
    scheduler.Attach(&cycle);
    cycle.Load();

    ModelDecision d;
    d.assignments = {{"UI", 1}, {"UO", 1}, {"EI", 0.5}, {"EO", 0.5}};
    const auto start = std::chrono::steady_clock::now();
    for (int t = 1; t <= periods; ++t) {
        d.assignments[0].second = (t % 3) * 0.5;
        cycle.SubmitDecision(d);
        scheduler.RunAll();
        scheduler.armed.clear();  // the record of waits is a test aid; keep it from growing
    }
    const auto end = std::chrono::steady_clock::now();
    if (s.CurrentTrial != periods) std::fprintf(stderr, "run stopped at period %d\n", s.CurrentTrial);
    return std::chrono::duration<double, std::nano>(end - start).count() / periods;
}

}  // namespace

int main() {
    constexpr int kQuiet = 200000;
    constexpr int kLogged = 20000;
    Measure(1000, [](const ExperimentState&) {});  // warm-up

    const double quiet = Measure(kQuiet, [](const ExperimentState&) {});
    std::printf("period, null display, no-op log hook: %10.0f ns per period (%d periods)\n", quiet, kQuiet);

    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("wendrick-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    PeriodLog log((dir / "Data.txt").string());
    if (const std::string err = log.WritePeriodLogHeader(); !err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
    const double logged = Measure(kLogged, [&](const ExperimentState& s) {
        if (const std::string err = log.WritePeriodLogLine(s, {2026, 3, 7}); !err.empty())
            std::fprintf(stderr, "%s\n", err.c_str());
    });
    std::printf("period, null display, real period log:  %10.0f ns per period (%d periods)\n", logged, kLogged);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
