// The period cycle: Submit and the five timer steps of a period. The stock
// arithmetic of the steps lives in StockArithmetic; this file sequences it
// and tells the display and the hooks what happened.
#include "simulation/PeriodCycle.h"

#include <cmath>

#include "core/NumberText.h"
#include "core/SetupFile.h"
#include "simulation/StockArithmetic.h"

namespace wendrick {

namespace {

// Writes element t, growing the history with 0 when it is too short.
void Put(std::vector<double>& v, long long t, double value) {
    if (t < 0) return;
    const auto i = static_cast<std::size_t>(t);
    if (v.size() <= i) v.resize(i + 1, 0.0);
    v[i] = value;
}

// The two display waits; a wait that no model login has set holds the flows
// on screen for the pacing of a visible run.
int DisplayWait(std::int32_t ms) { return ms > 0 ? ms : kDefaultDisplayWaitMs; }
// The 1 ms steps that only yield to the event loop; never 0, which would
// never fire and stop the run.
int YieldWait(std::int32_t ms) { return ms > 0 ? ms : 1; }

// A decision's number as the entry box shows it and reads it back: the
// shortest text reads back to the same number, except that -0 shows as "0".
double AsEntered(double v) { return v == 0 ? 0.0 : v; }

// The four keys of a model decision; anything else is no key.
enum class DecisionKey { UI, UO, EI, EO, None };
DecisionKey KeyOf(const std::string& key) {
    if (key.size() != 2) return DecisionKey::None;
    if (key[0] == 'U') return key[1] == 'I' ? DecisionKey::UI : key[1] == 'O' ? DecisionKey::UO : DecisionKey::None;
    if (key[0] == 'E') return key[1] == 'I' ? DecisionKey::EI : key[1] == 'O' ? DecisionKey::EO : DecisionKey::None;
    return DecisionKey::None;
}

}  // namespace

// --- Decision entry -------------------------------------------------------

void DecisionEntry::TypeInflow(std::string text) {
    if (text == inflowText) return;
    inflowText = std::move(text);
    hasInflowValue = false;
}
void DecisionEntry::TypeOutflow(std::string text) {
    if (text == outflowText) return;
    outflowText = std::move(text);
    hasOutflowValue = false;
}
void DecisionEntry::SetInflow(double value) {
    inflowValue = AsEntered(value);
    hasInflowValue = true;
    inflowText = FormatShortest(value);
}
void DecisionEntry::SetOutflow(double value) {
    outflowValue = AsEntered(value);
    hasOutflowValue = true;
    outflowText = FormatShortest(value);
}
void DecisionEntry::Reset() {
    inflowText = outflowText = "0";
    hasInflowValue = hasOutflowValue = false;
}
// Text that is no number reads as its longest leading number (0 when there
// is none), so an odd entry never stops the run.
double DecisionEntry::Inflow() const { return hasInflowValue ? inflowValue : ReadLeadingNumber(inflowText); }
double DecisionEntry::Outflow() const { return hasOutflowValue ? outflowValue : ReadLeadingNumber(outflowText); }

// --- Load -------------------------------------------------------------------

void PlaceYMarksState(ExperimentState& s, double tankHeight) {
    s.UnitsPerMark = s.TankCapacity / s.NumberOfMarks;
    s.UnitScale = tankHeight / s.NumberOfMarks;
    s.GoalAmount *= s.UnitScale;
    s.InitialAmountInTank *= s.UnitScale;
    s.AmountInTank *= s.UnitScale;
}

PeriodCycle::PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                         CycleHooks hooks)
    : s_(s),
      entry_(entry),
      scheduler_(scheduler),
      display_(&display),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)) {}

PeriodCycle::~PeriodCycle() { *alive_ = false; }

void PeriodCycle::Load() {
    for (Step step : kAllSteps) scheduler_.Disarm(step);
    held_.clear();
    state_ = CycleState::Idle;

    display_->ShowPeriod(s_.CurrentTrial);
    display_->RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
    entry_.Reset();
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    display_->EntryChanged();

    // The scale converts the three stock values to drawing units once; the
    // stock then starts at the (converted) initial amount, whatever it held.
    PlaceYMarksState(s_);
    display_->FillTank(s_.InitialAmountInTank);
    s_.AmountInTank = s_.InitialAmountInTank;
    HideAllPipes();

    readouts_ = Readouts{};
    if (s_.CurrentTrial != 0) {
        readouts_.envInflow = Format00_000(HistoryAt(s_.EnvInflow, s_.CurrentTrial));
        readouts_.envOutflow = Format00_000(HistoryAt(s_.EnvOutflow, s_.CurrentTrial));
    }
    readouts_.goal = Format00_000(s_.GoalAmount / s_.UnitScale);
    readouts_.amount = Format00_000(s_.AmountInTank / s_.UnitScale);
    readoutsCurrent_ = true;
    display_->RefreshReadouts(readouts_);
}

const Readouts& PeriodCycle::readouts() const {
    if (!readoutsCurrent_) {
        readouts_ = ReadoutsOf(CurrentFlows());
        readoutsCurrent_ = true;
    }
    return readouts_;
}

PeriodReport PeriodCycle::StartReport() const {
    PeriodReport r;
    r.trial = s_.CurrentTrial;
    r.goal = s_.GoalAmount / s_.UnitScale;
    r.amount = s_.AmountInTank / s_.UnitScale;
    return r;
}

void PeriodCycle::Cancel() {
    for (Step step : kAllSteps) scheduler_.Disarm(step);
    held_.clear();
}

// --- Submit ---------------------------------------------------------------

bool PeriodCycle::Hold(HeldSubmit h) {
    // A bounded queue: a client that floods decisions during a slow period
    // is refused instead of growing memory without end.
    if (held_.size() >= kMaxHeldSubmits) return false;
    held_.push_back(std::move(h));
    return true;
}

void PeriodCycle::Submit() {
    if (state_ != CycleState::Idle) {
        HeldSubmit h;
        h.inflowText = entry_.inflowText;
        h.outflowText = entry_.outflowText;
        Hold(std::move(h));
        return;
    }
    StartPeriod();
}

DecisionVerdict PeriodCycle::SubmitDecision(const ModelDecision& d) {
    if (state_ != CycleState::Idle) {
        // Only the last value of each key counts when the decision is carried
        // out, so only that is kept.
        HeldSubmit h;
        h.fromModel = true;
        h.decision.received = d.received;
        for (const auto& assignment : d.assignments) {
            const std::string& key = assignment.first;
            std::erase_if(h.decision.assignments, [&key](const auto& a) { return a.first == key; });
            h.decision.assignments.push_back(assignment);
        }
        return Hold(std::move(h)) ? DecisionVerdict::Held : DecisionVerdict::Refused;
    }
    if (!StaysFinite(d)) return DecisionVerdict::Refused;
    ApplyDecision(d);
    StartPeriod();
    return DecisionVerdict::Started;
}

// A decision whose numbers would carry the stock or a total past the range
// of a double would leave the run unreadable from then on; it is refused.
bool PeriodCycle::StaysFinite(const ModelDecision& d) const {
    const long long t = static_cast<long long>(s_.CurrentTrial) + 1;
    if (s_.CurrentTrial >= s_.MaxTrial) return true;  // answered with the end of the program only
    // A key the decision leaves out keeps what the entry or the environment
    // series holds; those are read only when needed.
    bool hasInflow = false, hasOutflow = false, hasEnvInflow = false, hasEnvOutflow = false;
    DecisionValues v{};
    for (const auto& [key, value] : d.assignments) {
        switch (KeyOf(key)) {
            case DecisionKey::UI:
                v.inflow = AsEntered(value);
                hasInflow = true;
                break;
            case DecisionKey::UO:
                v.outflow = AsEntered(value);
                hasOutflow = true;
                break;
            case DecisionKey::EI:
                v.envInflow = value;
                hasEnvInflow = true;
                break;
            case DecisionKey::EO:
                v.envOutflow = value;
                hasEnvOutflow = true;
                break;
            case DecisionKey::None:
                break;
        }
    }
    if (!hasInflow) v.inflow = entry_.Inflow();
    if (!hasOutflow) v.outflow = entry_.Outflow();
    if (!hasEnvInflow) v.envInflow = HistoryAt(s_.EnvInflow, t);
    if (!hasEnvOutflow) v.envOutflow = HistoryAt(s_.EnvOutflow, t);
    const PeriodOutcome o = ProjectPeriod(s_, static_cast<int>(t), v);
    return std::isfinite(o.stock) && std::isfinite(o.totalBackOrder) && std::isfinite(o.totalForwardDischarge);
}

void PeriodCycle::ApplyDecision(const ModelDecision& d) {
    // EI and EO belong to the period this Submit opens.
    const long long next = static_cast<long long>(s_.CurrentTrial) + 1;
    for (const auto& [key, value] : d.assignments) {
        switch (const DecisionKey k = KeyOf(key)) {
            case DecisionKey::UI:
                entry_.SetInflow(value);
                break;
            case DecisionKey::UO:
                entry_.SetOutflow(value);
                break;
            case DecisionKey::EI:
            case DecisionKey::EO:
                if (next < 0) break;
                EnsureEnvironmentIndex(s_, static_cast<std::size_t>(next));
                (k == DecisionKey::EI ? s_.EnvInflow : s_.EnvOutflow)[static_cast<std::size_t>(next)] = value;
                break;
            case DecisionKey::None:
                break;
        }
    }
}

void PeriodCycle::StartPeriod() {
    entry_.submitEnabled = false;
    s_.StartTime = Now();
    scheduler_.Arm(Step::OpenPeriod, 1);
    state_ = CycleState::Opening;
    display_->EntryChanged();
}

void PeriodCycle::CarryOut(HeldSubmit& h) {
    if (h.fromModel) {
        if (SubmitDecision(h.decision) == DecisionVerdict::Refused) {
            // Still Idle: the run is unchanged and the next held Submit may start.
            if (!CallHook(hooks_.refuseHeldDecision, h.decision)) return;
            EnterIdle();
        }
    } else {
        entry_.TypeInflow(std::move(h.inflowText));
        entry_.TypeOutflow(std::move(h.outflowText));
        Submit();
    }
}

void PeriodCycle::EnterIdle() {
    state_ = CycleState::Idle;
    // The next held Submit starts its period; that only arms the opening
    // step, so a queue is worked off one period at a time.
    if (!held_.empty()) {
        HeldSubmit h = std::move(held_.front());
        held_.pop_front();
        CarryOut(h);
    }
}

// --- The timer steps --------------------------------------------------------

void PeriodCycle::Fire(Step step) {
    // Each step belongs to one state; a timer that fires in another state is
    // stale (it would start a second chain of steps) and is dropped.
    static constexpr CycleState owner[] = {CycleState::Opening, CycleState::EnvironmentShown,
                                           CycleState::EnvironmentClearing, CycleState::UserFlowsShown,
                                           CycleState::Closing};
    const auto index = static_cast<std::size_t>(step);
    if (index >= std::size(owner) || owner[index] != state_) {
        scheduler_.Disarm(step);
        return;
    }
    scheduler_.Disarm(step);
    switch (step) {
        case Step::OpenPeriod:
            OpenPeriod();
            break;
        case Step::EndEnvironmentDisplay:
            EndEnvironmentDisplay();
            break;
        case Step::BookUserFlows:
            BookUserFlows();
            break;
        case Step::ApplyUserFlows:
            ScoreAndReport();
            break;
        case Step::ClosePeriod:
            ClosePeriod();
            break;
    }
}

void PeriodCycle::OpenPeriod() {
    if (s_.CurrentTrial >= s_.MaxTrial) {
        // A Submit after the last period: only the client hears of it.
        if (!CallHook(hooks_.reportRunOver)) return;
        EnterIdle();
        return;
    }
    const int t = ++s_.CurrentTrial;
    display_->ShowPeriod(t);
    entry_.boxesEnabled = false;
    if (entry_.inflowText.empty()) entry_.inflowText = "0";
    if (entry_.outflowText.empty()) entry_.outflowText = "0";
    display_->EntryChanged();
    Put(s_.UserInflow, t, entry_.Inflow());
    Put(s_.UserOutflow, t, entry_.Outflow());
    EnvironmentStep();
}

void PeriodCycle::EnvironmentStep() {
    state_ = CycleState::EnvironmentShown;
    const int t = s_.CurrentTrial;
    // A period beyond the environment series extends it with 0.
    if (t >= 0) EnsureEnvironmentIndex(s_, static_cast<std::size_t>(t));
    HideAllPipes();
    const double in = HistoryAt(s_.EnvInflow, t);
    const double out = HistoryAt(s_.EnvOutflow, t);
    if (EnvironmentActs(in, out)) {
        display_->PipeWater(s_.PipeEnvIn, true);
        display_->PipeWater(s_.PipeEnvOut, true);
        display_->ShowFlowBox(FlowBox::EnvironmentInflow, in);
        display_->ShowFlowBox(FlowBox::EnvironmentOutflow, out);
        s_.AmountInTank = StockAfterEnvironment(s_.AmountInTank, s_.UnitScale, in, out);
        display_->FillTank(s_.AmountInTank);
    }
    scheduler_.Arm(Step::EndEnvironmentDisplay, DisplayWait(s_.EnvDelayInterval));
    DisableSubmit();
}

void PeriodCycle::EndEnvironmentDisplay() {
    const int t = s_.CurrentTrial;
    if (EnvironmentActs(HistoryAt(s_.EnvInflow, t), HistoryAt(s_.EnvOutflow, t))) {
        display_->ClearFlowBox(FlowBox::EnvironmentInflow);
        display_->ClearFlowBox(FlowBox::EnvironmentOutflow);
    }
    state_ = CycleState::EnvironmentClearing;
    scheduler_.Arm(Step::BookUserFlows, YieldWait(s_.EnvMvInterval));
}

void PeriodCycle::BookUserFlows() {
    state_ = CycleState::UserFlowsShown;
    const int t = s_.CurrentTrial;
    HideAllPipes();
    const Delays delays = DelaysForPeriod(s_, t);
    s_.inFlowTPAfter = delays.inflow;
    s_.outFlowTPAfter = delays.outflow;

    const long long kIn = DueInflowPeriod(s_, t);
    const double backOrder = HistoryAt(s_.BackOrder, t);
    const double dueIn = HistoryAt(s_.UserInflow, kIn);
    if (const DueFlow f = DueUserFlow(kIn, backOrder, dueIn); f.due) {
        display_->PipeWater(s_.PipeUserIn, true);
        display_->ShowFlowBox(FlowBox::UserInflow, f.amount);
    }
    s_.TotalBackOrder = BookedTotal(s_.TotalBackOrder, kIn, backOrder, dueIn, HistoryAt(s_.UserInflow, t));

    const long long kOut = DueOutflowPeriod(s_, t);
    const double discharge = HistoryAt(s_.ForwardDischarge, t);
    const double dueOut = HistoryAt(s_.UserOutflow, kOut);
    if (const DueFlow f = DueUserFlow(kOut, discharge, dueOut); f.due) {
        display_->PipeWater(s_.PipeUserOut, true);
        display_->ShowFlowBox(FlowBox::UserOutflow, f.amount);
    }
    s_.TotalForwardDischarge =
        BookedTotal(s_.TotalForwardDischarge, kOut, discharge, dueOut, HistoryAt(s_.UserOutflow, t));

    scheduler_.Arm(Step::ApplyUserFlows, DisplayWait(s_.UserDelayInterval));
    DisableSubmit();
}

void PeriodCycle::ApplyDueUserFlows() {
    const int t = s_.CurrentTrial;
    const long long kIn = DueInflowPeriod(s_, t);
    if (const DueFlow f = DueUserFlow(kIn, HistoryAt(s_.BackOrder, t), HistoryAt(s_.UserInflow, kIn)); f.due) {
        s_.AmountInTank = StockAfterInflow(s_.AmountInTank, s_.UnitScale, f.amount);
        display_->ClearFlowBox(FlowBox::UserInflow);
        display_->FillTank(s_.AmountInTank);
    }
    const long long kOut = DueOutflowPeriod(s_, t);
    if (const DueFlow f = DueUserFlow(kOut, HistoryAt(s_.ForwardDischarge, t), HistoryAt(s_.UserOutflow, kOut));
        f.due) {
        s_.AmountInTank = StockAfterOutflow(s_.AmountInTank, s_.UnitScale, f.amount);
        display_->FillTank(s_.AmountInTank);
        display_->ClearFlowBox(FlowBox::UserOutflow);
    }
}

ReadoutFlows PeriodCycle::CurrentFlows() const {
    const int t = s_.CurrentTrial;
    const long long kIn = DueInflowPeriod(s_, t);
    const long long kOut = DueOutflowPeriod(s_, t);
    ReadoutFlows f;
    f.envInflow = HistoryAt(s_.EnvInflow, t);
    f.envOutflow = HistoryAt(s_.EnvOutflow, t);
    // The decision that fell due this period (0 before the first can arrive).
    f.userInflow = kIn >= 1 ? HistoryAt(s_.UserInflow, kIn) : 0.0;
    f.userOutflow = kOut >= 1 ? HistoryAt(s_.UserOutflow, kOut) : 0.0;
    return f;
}

Readouts PeriodCycle::ReadoutsOf(const ReadoutFlows& f) const {
    Readouts r;
    r.envInflow = Format00_000(f.envInflow);
    r.envOutflow = Format00_000(f.envOutflow);
    r.userInflow = Format00_000(f.userInflow);
    r.userOutflow = Format00_000(f.userOutflow);
    r.goal = Format00_000(s_.GoalAmount / s_.UnitScale);
    r.amount = Format00_000(s_.AmountInTank / s_.UnitScale);
    return r;
}

// The period is scored and its line appended before the state report goes
// out, so a program killed right after a reply never loses the reported
// period. The report's flows are those of the readouts just shown.
void PeriodCycle::ScoreAndReport() {
    HideAllPipes();
    ApplyDueUserFlows();
    const ReadoutFlows flows = CurrentFlows();
    readoutsCurrent_ = false;
    if (display_->ShowsReadouts()) {
        readouts_ = ReadoutsOf(flows);
        readoutsCurrent_ = true;
        display_->RefreshReadouts(readouts_);
    }

    const Bonus bonus = ScorePeriodBonus(s_, s_.AmountInTank);
    s_.CurrentBonus = bonus.current;
    s_.TotalBonus = bonus.total;
    display_->RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
    s_.EndTime = Now();
    // The state stays UserFlowsShown while the hooks run: a Submit that
    // arrives in a nested event loop (a message box) is held.
    if (!CallHook(hooks_.writePeriodLogLine)) return;

    if (hooks_.loggedIn && hooks_.loggedIn()) {
        PeriodReport report;
        report.trial = s_.CurrentTrial;
        report.goal = s_.GoalAmount / s_.UnitScale;
        report.amount = s_.AmountInTank / s_.UnitScale;
        report.hasFlows = true;
        report.flows = flows;
        if (!CallHook(hooks_.reportPeriod, report)) return;
    }
    state_ = CycleState::Closing;
    scheduler_.Arm(Step::ClosePeriod, YieldWait(s_.UserMvInterval));
}

void PeriodCycle::ClosePeriod() {
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    entry_.Reset();
    display_->EntryChanged();
    // The state stays Closing while EndRun runs: a Submit that arrives in a
    // nested event loop (the questionnaire) is held.
    if (s_.CurrentTrial == s_.MaxTrial && !CallHook(hooks_.endRun)) return;
    EnterIdle();
}

// --- Helpers ----------------------------------------------------------------

void PeriodCycle::HideAllPipes() {
    display_->PipeWater(s_.PipeUserIn, false);
    display_->PipeWater(s_.PipeUserOut, false);
    display_->PipeWater(s_.PipeEnvIn, false);
    display_->PipeWater(s_.PipeEnvOut, false);
}

void PeriodCycle::DisableSubmit() {
    if (!entry_.submitEnabled) return;
    entry_.submitEnabled = false;
    display_->EntryChanged();
}

TimeOfDay PeriodCycle::Now() const { return hooks_.now ? hooks_.now() : TimeOfDay{}; }

template <class F, class... Args>
bool PeriodCycle::CallHook(const F& hook, const Args&... args) {
    if (!hook) return true;
    // Called through copies, so neither the hook nor the flag goes away while
    // the hook runs, even when it destroys this cycle.
    const auto alive = alive_;
    const auto call = hook;
    call(args...);
    return *alive;
}

}  // namespace wendrick
