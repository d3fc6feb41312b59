// The arithmetic of one period on the stock, as pure functions: the
// environment step, the user flows that fall due, the booking of the
// totals and the scoring against the goal band. The period cycle sequences
// these steps; the check of a decision before it is carried out uses the
// same functions, so both reach bit-identical values.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ExperimentState.h"

namespace wendrick {

// Element i of a history, 0 for an index outside it. Odd delays can put the
// due index of a period outside the histories; such an element never holds a
// decision, so it reads as 0.
double HistoryAt(const std::vector<double>& v, long long i);

// x rounded to the nearest multiple of 1/b, halves upwards: Int(x * b + 0.5) / b
// with extended-precision intermediates, the result rounded to double.
double RoundHalfUp(double x, double b);

// The environment acts in a period when either of its flows is >= 0.
bool EnvironmentActs(double inflow, double outflow);
// The stock (drawing units) after the environment flows of a period.
double StockAfterEnvironment(double stock, double unitScale, double inflow, double outflow);
// The stock (drawing units) after a due user inflow or outflow (gallons).
double StockAfterInflow(double stock, double unitScale, double inflow);
double StockAfterOutflow(double stock, double unitScale, double outflow);

// The period whose decision falls due in period t under delay d.
long long DueDecisionPeriod(long long t, int delay);
// The two due periods of period t with the run's current delays.
long long DueInflowPeriod(const ExperimentState& s, long long t);
long long DueOutflowPeriod(const ExperimentState& s, long long t);

// The delays that hold from period t on: the schedules switch them in the
// periods they name (never in the last period of the run).
struct Delays {
    std::int16_t inflow, outflow;
};
Delays DelaysForPeriod(const ExperimentState& s, int t);

// The user flow that falls due in a period: the initial order of the period
// while no decision can be due yet, otherwise the decision of the due period
// when it is positive.
struct DueFlow {
    bool due = false;
    double amount = 0;
};
DueFlow DueUserFlow(long long duePeriod, double initialOrder, double dueDecision);
// The running total of ordered-but-not-arrived flow after period t books its
// decision and its due flow.
double BookedTotal(double total, long long duePeriod, double initialOrder, double dueDecision, double decision);

// The period's bonus and the run's total after scoring the stock (drawing
// units) against the goal band (gallons).
struct Bonus {
    double current, total;
};
Bonus ScorePeriodBonus(const ExperimentState& s, double stock);

// The numbers a decision would give the period it opens: the stock and the
// two totals at its end. The run is left as it is.
struct PeriodOutcome {
    double stock, totalBackOrder, totalForwardDischarge;
};
struct DecisionValues {
    double inflow, outflow;        // the user's decision of the period
    double envInflow, envOutflow;  // the environment flows of the period
};
PeriodOutcome ProjectPeriod(const ExperimentState& s, int t, const DecisionValues& d);

}  // namespace wendrick
