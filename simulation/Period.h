// The period as a value: one function computes everything a period does to
// the run's numbers (the environment step, the booking of the user flows,
// the flows that fall due, the stock, the bonus and the totals), once, in
// drawing units and in the operation order the programs have always used
// (the library is built with -ffp-contract=off, so results stay bit for bit).
// Every driver is a thin shell around it: a BATCH run and the engine call it
// directly; a shown run replays its outcome on the task window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ExperimentState.h"

namespace wendrick {

// A decision of one period, as numbers. A user flow left out is 0 (the
// decision boxes stand at "0" between periods); an environment flow left out
// is the value the run's environment series holds for the period (0 unless
// written before).
struct Decision {
    std::optional<double> userInflow, userOutflow, envInflow, envOutflow;
};

// The user flow that falls due in a period: the initial order of the period
// while no decision can be due yet, otherwise the decision of the due period
// when it is positive.
struct DueFlow {
    bool due = false;
    double amount = 0;  // gallons
};

// What one period did. The stock values are drawing units, as the run holds
// them; gallons() turns any of them into gallons, the one division by the
// run's scale in the tree.
struct Outcome {
    int trial = 0;
    double unitScale = 1;
    double goalAmount = 0;  // drawing units

    // The decision as booked for the period (UserInflow(t), UserOutflow(t))
    // and the environment flows of the period (EnvInflow(t), EnvOutflow(t)).
    double userInflow = 0, userOutflow = 0;
    double envInflow = 0, envOutflow = 0;
    bool environmentActs = false;

    // The delays in force from this period on.
    std::int16_t inFlowTPAfter = 0, outFlowTPAfter = 0;
    // The flows that fall due and are applied to the stock this period.
    DueFlow dueInflow, dueOutflow;
    // The decisions that were due this period, as the readouts and the state
    // report show them: 0 before the first decision can arrive.
    double arrivedInflow = 0, arrivedOutflow = 0;
    // The initial orders of the period (BackOrder(t), ForwardDischarge(t))
    // and the running totals after the booking.
    double backOrder = 0, forwardDischarge = 0;
    double totalBackOrder = 0, totalForwardDischarge = 0;

    // The stock after each flow of the period, in the order they act.
    double stockAfterEnvironment = 0;
    double stockAfterInflow = 0;
    double stock = 0;  // after every flow: the stock of the period's end

    double currentBonus = 0, totalBonus = 0;

    double gallons(double drawingUnits) const { return drawingUnits / unitScale; }
    double amount() const { return gallons(stock); }
    double goal() const { return gallons(goalAmount); }
};

// What became of a decision given to PlayPeriod.
enum class Verdict {
    Played,    // the period was played and committed
    AfterEnd,  // the run had played its last period: nothing changes
    Refused,   // its numbers, or a flow it books when that falls due, would leave the
               // range of a double: nothing changes, and the run can go on
};

// The period that `d` opens (CurrentTrial + 1), computed from the run's
// numbers without changing them. Meaningful while CurrentTrial < MaxTrial.
Outcome ProjectPeriod(const RunNumbers& s, const Decision& d);

// True when the outcome is finite and every flow the run would then hold
// booked stays finite in the stock when it falls due (played out with
// decisions of 0 to the end of the run). A run whose outcomes pass this can
// always go on: a decision of 0 passes it again.
bool OutcomeIsSound(const RunNumbers& s, const Outcome& o);

// Writes an outcome into the run: the period's histories, delays, totals,
// stock, bonus and CurrentTrial.
void CommitPeriod(RunNumbers& s, const Outcome& o);

// Plays one period: projects it and commits it when it is sound. `out`
// receives the outcome of a played period (and is left undefined otherwise).
Verdict PlayPeriod(RunNumbers& s, const Decision& d, Outcome& out);

// The state part of laying out the tank's scale: sets UnitsPerMark and
// UnitScale and converts GoalAmount, InitialAmountInTank and AmountInTank to
// drawing units, then starts the stock at the initial amount. Called exactly
// once per run, when the run loads.
inline constexpr double kTankHeight = 3585.0;
void PlaceYMarksState(ExperimentState& s, double tankHeight = kTankHeight);

// The run's numbers at its load: the scale laid out (drawing units) and the
// stock at its initial amount.
void LoadRunNumbers(ExperimentState& s);

// Null when the run as started (initial orders booked, scale laid out) can
// be played; otherwise the setup key (InitialBackOrder or
// InitialForwardDischarge) whose booked flow would leave the range of a
// double when it falls due.
const char* UnplayableSetupKey(const ExperimentState& started);
// The same check on the state a login has read (before the run starts):
// throws ConfigurationError naming the setup's file, the key and its value.
void CheckSetupPlayable(const ExperimentState& loggedIn, const std::string& setupName = "Setup.txt");

// x rounded to the nearest multiple of 1/b, halves upwards: Int(x * b + 0.5) / b
// with extended-precision intermediates, the result rounded to double.
double RoundHalfUp(double x, double b);

// Element i of a history, 0 for an index outside it. Odd delays can put the
// due index of a period outside the histories; such an element never holds a
// decision, so it reads as 0.
inline double HistoryAt(const std::vector<double>& v, long long i) {
    return i >= 0 && static_cast<unsigned long long>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}

// The state report of a period for a model client: the run at its start (no
// flows yet) or after a period (the four flows of its readouts).
struct ReadoutFlows {
    double envInflow = 0, envOutflow = 0, userInflow = 0, userOutflow = 0;
};
struct PeriodReport {
    int trial = 0;
    double goal = 0;    // gallons
    double amount = 0;  // gallons
    bool hasFlows = false;
    ReadoutFlows flows;
};
PeriodReport ReportOf(const Outcome& o);
// The run before its first period (or as it stands between periods).
PeriodReport StartReportOf(const RunNumbers& s);

}  // namespace wendrick
