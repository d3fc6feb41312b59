/*
 * Works out what one period does to the stock, the outstanding totals and the bonus, reading the
 * run but never changing it. ProjectPeriod chains the steps: environment flows, delays in force,
 * due periods, totals, then due inflow before due outflow. Stock is in drawing units and flows are
 * in gallons, so each step converts through UnitScale. Regrouping these expressions can change the
 * last bits of a result, and the tests compare some stocks exactly.
 */
#include "simulation/StockArithmetic.h"

#include <cmath>
#include <limits>

#include "core/NumberText.h"
#include "core/SetupFile.h"

namespace wendrick {

namespace {

// A delay from the schedule: nearest whole number, halves to the even one,
// kept inside the 16-bit range of the delay fields.
std::int16_t ToDelay(double v) {
    const double r = RoundHalfEven(v);
    // NaN passes both range tests below, and casting it or an out-of-range value to 16 bits is
    // undefined. So 2.5 gives 2, 3.5 gives 4 and 1e9 gives 32767.
    if (std::isnan(r)) return 0;
    if (r < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    if (r > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(r);
}

}  // namespace

double HistoryAt(const std::vector<double>& v, long long i) {
    return i >= 0 && static_cast<unsigned long long>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}

double RoundHalfUp(double x, double b) {
    // Floor sends negative halves upwards too: with b = 1, 2.5 gives 3 and -2.5 gives -2.
    const long double scaled = static_cast<long double>(x) * b + 0.5L;
    return static_cast<double>(std::floor(scaled) / b);
}

bool EnvironmentActs(double inflow, double outflow) { return inflow >= 0 || outflow >= 0; }

// Each flow converts the stock to gallons, adds the flow and converts back;
// every intermediate is rounded to double where it is stored.
double StockAfterEnvironment(double stock, double unitScale, double inflow, double outflow) {
    // A negative flow still counts once the other makes the environment act: inflow -1 with
    // outflow 2 changes the stock by -3 gallons.
    const double gallons = (inflow - outflow) + (1 / unitScale) * stock;
    return unitScale * gallons;
}

double StockAfterInflow(double stock, double unitScale, double inflow) {
    const double gallons = (1 / unitScale) * stock + inflow;
    return unitScale * gallons;
}

double StockAfterOutflow(double stock, double unitScale, double outflow) {
    const double gallons = (1 / unitScale) * stock - outflow;
    return unitScale * gallons;
}

// Delay 1 is due in period t itself and delay 3 in t - 2; delay 0 points to t + 1, which has no
// decision yet.
long long DueDecisionPeriod(long long t, int delay) { return t - (static_cast<long long>(delay) - 1); }
long long DueInflowPeriod(const ExperimentState& s, long long t) { return DueDecisionPeriod(t, s.inFlowTPAfter); }
long long DueOutflowPeriod(const ExperimentState& s, long long t) { return DueDecisionPeriod(t, s.outFlowTPAfter); }

Delays DelaysForPeriod(const ExperimentState& s, int t) {
    // A switch shows only in the period it names, so it lasts only if the caller stores the result
    // in the run.
    Delays d{s.inFlowTPAfter, s.outFlowTPAfter};
    // Change i takes delay i + 1; if that element is absent, the delay becomes 0.
    for (int i = 0; i < s.InDelayStageCount && static_cast<std::size_t>(i) < s.InDelayChangeTrial.size(); ++i)
        if (t == s.InDelayChangeTrial[i] && t != s.MaxTrial) d.inflow = ToDelay(HistoryAt(s.inFlowDelayValue, i + 1));
    for (int i = 0; i < s.OutDelayStageCount && static_cast<std::size_t>(i) < s.OutDelayChangeTrial.size(); ++i)
        if (t == s.OutDelayChangeTrial[i] && t != s.MaxTrial)
            d.outflow = ToDelay(HistoryAt(s.outFlowDelayValue, i + 1));
    return d;
}

DueFlow DueUserFlow(long long duePeriod, double initialOrder, double dueDecision) {
    // With delay 3, periods 1 and 2 have due periods -1 and 0 and take their initial orders, which
    // count as due even when 0.
    if (duePeriod < 1) return {true, initialOrder};
    if (dueDecision > 0) return {true, dueDecision};
    return {};
}

double BookedTotal(double total, long long duePeriod, double initialOrder, double dueDecision, double decision) {
    // A negative due decision is booked out here although DueUserFlow moves no stock for it, so it
    // does not stay in the total.
    return total - (duePeriod < 1 ? initialOrder : dueDecision) + decision;
}

Bonus ScorePeriodBonus(const ExperimentState& s, double stock) {
    const double g = (1 / s.UnitScale) * s.GoalAmount;
    // Edges and stock are rounded to thousandths alike: for goal 4 and bound 0.1, 3.8996 counts as
    // 3.9 and scores, 3.8994 does not.
    const double lower = RoundHalfUp(g - s.GoalLowerBound, 1000);
    const double upper = RoundHalfUp(g + s.GoalUpperBound, 1000);
    const double a = RoundHalfUp((1 / s.UnitScale) * stock, 1000);
    if (lower <= a && a <= upper) return {s.PeriodBonus, s.TotalBonus + s.PeriodBonus};
    return {0, s.TotalBonus};
}

PeriodOutcome ProjectPeriod(const ExperimentState& s, int t, const DecisionValues& d) {
    double stock = s.AmountInTank;
    if (EnvironmentActs(d.envInflow, d.envOutflow))
        stock = StockAfterEnvironment(stock, s.UnitScale, d.envInflow, d.envOutflow);

    // Delays come before the due periods, so a switch from 2 to 0 in period 3 moves the due period
    // from 2 to 4, and decision 2 never arrives.
    const Delays delays = DelaysForPeriod(s, t);
    const long long kIn = DueDecisionPeriod(t, delays.inflow);
    const long long kOut = DueDecisionPeriod(t, delays.outflow);
    // The decision of period t itself is the one being checked.
    const double dueIn = kIn == t ? d.inflow : HistoryAt(s.UserInflow, kIn);
    const double dueOut = kOut == t ? d.outflow : HistoryAt(s.UserOutflow, kOut);
    const double backOrder = HistoryAt(s.BackOrder, t);
    const double discharge = HistoryAt(s.ForwardDischarge, t);

    PeriodOutcome o{};
    o.totalBackOrder = BookedTotal(s.TotalBackOrder, kIn, backOrder, dueIn, d.inflow);
    o.totalForwardDischarge = BookedTotal(s.TotalForwardDischarge, kOut, discharge, dueOut, d.outflow);
    if (const DueFlow f = DueUserFlow(kIn, backOrder, dueIn); f.due)
        stock = StockAfterInflow(stock, s.UnitScale, f.amount);
    if (const DueFlow f = DueUserFlow(kOut, discharge, dueOut); f.due)
        stock = StockAfterOutflow(stock, s.UnitScale, f.amount);
    // The stock is not held at 0: an outflow of 10 from 6.5 gallons leaves -3.5.
    o.stock = stock;
    return o;
}

}  // namespace wendrick
