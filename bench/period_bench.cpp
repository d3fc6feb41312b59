// In-process cost of one period: the period function on a run's numbers, as
// a BATCH run and the engine call it; then the same with the real period log
// appending one line per period to a file in a temporary folder. Prints
// nanoseconds per period.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "recording/PeriodLog.h"
#include "simulation/Period.h"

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
    LoadRunNumbers(s);
    return s;
}

// Plays `periods` periods of model decisions; returns ns per period.
double Measure(int periods, const std::function<void(const ExperimentState&)>& logLine) {
    ExperimentState s = RunState(periods);
    Decision d;
    d.userOutflow = 1;
    d.envInflow = 0.5;
    d.envOutflow = 0.5;
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 1; t <= periods; ++t) {
        d.userInflow = (t % 3) * 0.5;
        if (PlayPeriod(s, d, o) != Verdict::Played) std::fprintf(stderr, "period %d refused\n", t);
        logLine(s);
    }
    const auto end = std::chrono::steady_clock::now();
    if (s.CurrentTrial != periods) std::fprintf(stderr, "run stopped at period %d\n", s.CurrentTrial);
    return std::chrono::duration<double, std::nano>(end - start).count() / periods;
}

}  // namespace

int main() {
    constexpr int kQuiet = 2000000;
    constexpr int kLogged = 20000;
    Measure(1000, [](const ExperimentState&) {});  // warm-up

    // The best of five rounds: a machine shared with other work only ever
    // makes a round slower.
    double quiet = 1e300;
    for (int round = 0; round < 5; ++round) quiet = std::min(quiet, Measure(kQuiet / 5, [](const ExperimentState&) {}));
    std::printf("period, no log:          %10.1f ns per period (best of 5 rounds of %d periods)\n", quiet, kQuiet / 5);

    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("wendrick-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    PeriodLog log((dir / "Data.txt").string());
    if (const std::string err = log.WritePeriodLogHeader(); !err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
    const double logged = Measure(kLogged, [&](const ExperimentState& s) {
        if (const std::string err = log.WritePeriodLogLine(s, {2026, 3, 7}); !err.empty())
            std::fprintf(stderr, "%s\n", err.c_str());
    });
    std::printf("period, real period log: %10.1f ns per period (%d periods)\n", logged, kLogged);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
