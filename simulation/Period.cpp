// The arithmetic of one period, the only copy in the tree. Each stock step
// converts the stock to gallons, adds the flow and converts back, with every
// intermediate rounded to double where it is stored.
#include "simulation/Period.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/SetupFile.h"

namespace wendrick {

namespace {

// A decision's number as the entry box shows it and reads it back: the
// shortest text reads back to the same number, except that -0 shows as "0".
double AsEntered(double v) { return v == 0 ? 0.0 : v; }

// A delay from the schedule: nearest whole number, halves to the even one,
// kept inside the 16-bit range of the delay fields.
std::int16_t ToDelay(double v) {
    const double r = RoundHalfEven(v);
    if (std::isnan(r)) return 0;
    if (r < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    if (r > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(r);
}

// The delays in force from period t on: the schedules switch them in the
// periods they name (never in the last period of the run).
void DelaysForPeriod(const RunNumbers& s, int t, std::int16_t& in, std::int16_t& out) {
    in = s.inFlowTPAfter;
    out = s.outFlowTPAfter;
    for (int i = 0; i < s.InDelayStageCount && static_cast<std::size_t>(i) < s.InDelayChangeTrial.size(); ++i)
        if (t == s.InDelayChangeTrial[i] && t != s.MaxTrial) in = ToDelay(HistoryAt(s.inFlowDelayValue, i + 1));
    for (int i = 0; i < s.OutDelayStageCount && static_cast<std::size_t>(i) < s.OutDelayChangeTrial.size(); ++i)
        if (t == s.OutDelayChangeTrial[i] && t != s.MaxTrial) out = ToDelay(HistoryAt(s.outFlowDelayValue, i + 1));
}

// The period whose decision falls due in period t under delay d.
long long DuePeriod(long long t, int delay) { return t - (static_cast<long long>(delay) - 1); }

DueFlow DueUserFlow(long long duePeriod, double initialOrder, double dueDecision) {
    if (duePeriod < 1) return {true, initialOrder};
    if (dueDecision > 0) return {true, dueDecision};
    return {};
}

// The running total of ordered-but-not-arrived flow after period t books its
// decision and its due flow.
double BookedTotal(double total, long long duePeriod, double initialOrder, double dueDecision, double decision) {
    return total - (duePeriod < 1 ? initialOrder : dueDecision) + decision;
}

// Writes element t, growing the history with 0 when it is too short (the
// histories of a run are made long enough, so that is the rare road).
[[gnu::noinline]] void Grow(std::vector<double>& v, std::size_t i) { v.resize(i + 1, 0.0); }
inline void Put(std::vector<double>& v, long long t, double value) {
    if (t < 0) return;
    const auto i = static_cast<std::size_t>(t);
    if (i >= v.size()) [[unlikely]]
        Grow(v, i);
    v[i] = value;
}

// The goal band's edges in gallons to three decimals.
void GoalBand(const RunNumbers& s, double& low, double& high) {
    const double g = (1 / s.UnitScale) * s.GoalAmount;
    low = RoundHalfUp(g - s.GoalLowerBound, 1000);
    high = RoundHalfUp(g + s.GoalUpperBound, 1000);
}

// True when no flow the run holds booked can leave the range of a double
// when it falls due, without playing them out: every booked flow is at most
// `largest` gallons, and a run of at most 32767 periods delivers at most two
// flows a period, so the stock stays within |stock| + 65536 * largest
// gallons; twice that in drawing units leaves room for the rounding of the
// conversions.
constexpr double kLargestQuickFlow = 1e290;
bool BookedFlowsClearlyFit(double largest, double stockGallons, double unitScale) {
    return largest < kLargestQuickFlow && std::isfinite((std::fabs(stockGallons) + 65536 * largest) * unitScale * 2);
}

bool Finite(const Outcome& o) {
    // x - x is 0 for every finite x and NaN for an infinity or a NaN, so the
    // sum is finite exactly when every value is.
    const double zero = (o.userInflow - o.userInflow) + (o.userOutflow - o.userOutflow) + (o.envInflow - o.envInflow) +
                        (o.envOutflow - o.envOutflow) + (o.stockAfterEnvironment - o.stockAfterEnvironment) +
                        (o.stockAfterInflow - o.stockAfterInflow) + (o.stock - o.stock) +
                        (o.totalBackOrder - o.totalBackOrder) + (o.totalForwardDischarge - o.totalForwardDischarge) +
                        (o.totalBonus - o.totalBonus);
    return zero == 0;
}

// Plays the rest of the run with decisions of 0 from a committed state;
// false when a booked flow leaves the range of a double when it falls due.
bool PipelineStaysFinite(RunNumbers s) {
    while (s.CurrentTrial < s.MaxTrial) {
        const Outcome next = ProjectPeriod(s, Decision{});
        if (!Finite(next)) return false;
        CommitPeriod(s, next);
        if (BookedFlowsClearlyFit(s.LargestBookedFlow, next.amount(), s.UnitScale)) return true;
    }
    return true;
}

}  // namespace

double RoundHalfUp(double x, double b) {
    const long double scaled = static_cast<long double>(x) * b + 0.5L;
    return static_cast<double>(std::floor(scaled) / b);
}

namespace {

// The period that `d` opens, written into `o` (every field of it).
inline void Project(const RunNumbers& s, const Decision& d, Outcome& o) {
    const int t = s.CurrentTrial + 1;
    o.trial = t;
    o.unitScale = s.UnitScale;
    o.goalAmount = s.GoalAmount;
    o.userInflow = d.userInflow ? AsEntered(*d.userInflow) : 0.0;
    o.userOutflow = d.userOutflow ? AsEntered(*d.userOutflow) : 0.0;
    o.envInflow = d.envInflow ? *d.envInflow : HistoryAt(s.EnvInflow, t);
    o.envOutflow = d.envOutflow ? *d.envOutflow : HistoryAt(s.EnvOutflow, t);

    // The environment acts at once when either of its flows is >= 0.
    double stock = s.AmountInTank;
    o.environmentActs = o.envInflow >= 0 || o.envOutflow >= 0;
    if (o.environmentActs) {
        const double gallons = (o.envInflow - o.envOutflow) + (1 / s.UnitScale) * stock;
        stock = s.UnitScale * gallons;
    }
    o.stockAfterEnvironment = stock;

    // The booking: the decision of this period is booked, the one that falls
    // due leaves the total (an initial order while no decision can be due).
    DelaysForPeriod(s, t, o.inFlowTPAfter, o.outFlowTPAfter);
    const long long kIn = DuePeriod(t, o.inFlowTPAfter);
    const long long kOut = DuePeriod(t, o.outFlowTPAfter);
    const double dueIn = kIn == t ? o.userInflow : HistoryAt(s.UserInflow, kIn);
    const double dueOut = kOut == t ? o.userOutflow : HistoryAt(s.UserOutflow, kOut);
    o.backOrder = HistoryAt(s.BackOrder, t);
    o.forwardDischarge = HistoryAt(s.ForwardDischarge, t);
    o.totalBackOrder = BookedTotal(s.TotalBackOrder, kIn, o.backOrder, dueIn, o.userInflow);
    o.totalForwardDischarge = BookedTotal(s.TotalForwardDischarge, kOut, o.forwardDischarge, dueOut, o.userOutflow);
    o.dueInflow = DueUserFlow(kIn, o.backOrder, dueIn);
    o.dueOutflow = DueUserFlow(kOut, o.forwardDischarge, dueOut);
    o.arrivedInflow = kIn >= 1 ? dueIn : 0.0;
    o.arrivedOutflow = kOut >= 1 ? dueOut : 0.0;

    // The due inflow comes in before the due outflow goes out.
    if (o.dueInflow.due) {
        const double gallons = (1 / s.UnitScale) * stock + o.dueInflow.amount;
        stock = s.UnitScale * gallons;
    }
    o.stockAfterInflow = stock;
    if (o.dueOutflow.due) {
        const double gallons = (1 / s.UnitScale) * stock - o.dueOutflow.amount;
        stock = s.UnitScale * gallons;
    }
    o.stock = stock;

    // The bonus: the stock, rounded to three decimals in gallons, inside the
    // goal band (both edges belong to it).
    double lower = s.GoalBandLow, upper = s.GoalBandHigh;
    if (std::isnan(lower) || std::isnan(upper)) GoalBand(s, lower, upper);
    const double a = RoundHalfUp((1 / s.UnitScale) * stock, 1000);
    if (lower <= a && a <= upper) {
        o.currentBonus = s.PeriodBonus;
        o.totalBonus = s.TotalBonus + s.PeriodBonus;
    } else {
        o.currentBonus = 0;
        o.totalBonus = s.TotalBonus;
    }
}

// The slow road of OutcomeIsSound, kept out of line.
[[gnu::noinline]] bool BookedFlowsStayFinite(const RunNumbers& s, const Outcome& o);

inline bool IsSound(const RunNumbers& s, const Outcome& o) {
    if (!Finite(o)) return false;
    const double largest = std::max({s.LargestBookedFlow, std::fabs(o.userInflow), std::fabs(o.userOutflow)});
    if (BookedFlowsClearlyFit(largest, o.amount(), s.UnitScale)) return true;
    return BookedFlowsStayFinite(s, o);
}

inline void Commit(RunNumbers& s, const Outcome& o) {
    const int t = o.trial;
    s.CurrentTrial = t;
    Put(s.UserInflow, t, o.userInflow);
    Put(s.UserOutflow, t, o.userOutflow);
    Put(s.EnvInflow, t, o.envInflow);
    Put(s.EnvOutflow, t, o.envOutflow);
    s.inFlowTPAfter = o.inFlowTPAfter;
    s.outFlowTPAfter = o.outFlowTPAfter;
    s.TotalBackOrder = o.totalBackOrder;
    s.TotalForwardDischarge = o.totalForwardDischarge;
    s.AmountInTank = o.stock;
    s.CurrentBonus = o.currentBonus;
    s.TotalBonus = o.totalBonus;
    s.LargestBookedFlow = std::max({s.LargestBookedFlow, std::fabs(o.userInflow), std::fabs(o.userOutflow)});
}

bool BookedFlowsStayFinite(const RunNumbers& s, const Outcome& o) {
    // Large numbers: the flows the run would hold booked are delivered one
    // by one to see that each stays finite when it falls due.
    RunNumbers after = s;
    Commit(after, o);
    return PipelineStaysFinite(std::move(after));
}

}  // namespace

Outcome ProjectPeriod(const RunNumbers& s, const Decision& d) {
    Outcome o;
    Project(s, d, o);
    return o;
}

bool OutcomeIsSound(const RunNumbers& s, const Outcome& o) { return IsSound(s, o); }

void CommitPeriod(RunNumbers& s, const Outcome& o) { Commit(s, o); }

Verdict PlayPeriod(RunNumbers& s, const Decision& d, Outcome& out) {
    if (s.CurrentTrial >= s.MaxTrial) return Verdict::AfterEnd;
    Project(s, d, out);
    if (!IsSound(s, out)) return Verdict::Refused;
    Commit(s, out);
    return Verdict::Played;
}

void PlaceYMarksState(ExperimentState& s, double tankHeight) {
    s.UnitsPerMark = s.TankCapacity / s.NumberOfMarks;
    s.UnitScale = tankHeight / s.NumberOfMarks;
    s.GoalAmount *= s.UnitScale;
    s.InitialAmountInTank *= s.UnitScale;
    s.AmountInTank *= s.UnitScale;
}

void LoadRunNumbers(ExperimentState& s) {
    // The scale converts the three stock values to drawing units once; the
    // stock then starts at the (converted) initial amount, whatever it held.
    PlaceYMarksState(s);
    s.AmountInTank = s.InitialAmountInTank;
    GoalBand(s, s.GoalBandLow, s.GoalBandHigh);
}

const char* UnplayableSetupKey(const ExperimentState& started) {
    if (BookedFlowsClearlyFit(started.LargestBookedFlow, started.AmountInTank / started.UnitScale, started.UnitScale))
        return nullptr;
    if (PipelineStaysFinite(started)) return nullptr;
    // The initial order that cannot be delivered: the larger of the two.
    return std::fabs(started.InitialBackOrder) >= std::fabs(started.InitialForwardDischarge)
               ? "InitialBackOrder"
               : "InitialForwardDischarge";
}

void CheckSetupPlayable(const ExperimentState& loggedIn, const std::string& setupName) {
    ExperimentState started = loggedIn;
    RecreateOrderHistories(started);
    PrepareRun(started);
    LoadRunNumbers(started);
    if (const char* key = UnplayableSetupKey(started)) throw UnplayableSetupError(started, key, setupName);
}

PeriodReport ReportOf(const Outcome& o) {
    PeriodReport r;
    r.trial = o.trial;
    r.goal = o.goal();
    r.amount = o.amount();
    r.hasFlows = true;
    r.flows = {o.envInflow, o.envOutflow, o.arrivedInflow, o.arrivedOutflow};
    return r;
}

PeriodReport StartReportOf(const RunNumbers& s) {
    PeriodReport r;
    r.trial = s.CurrentTrial;
    r.goal = s.GoalAmount / s.UnitScale;
    r.amount = s.AmountInTank / s.UnitScale;
    return r;
}

}  // namespace wendrick
