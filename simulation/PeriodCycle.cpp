// The pacing of a shown run: Submit and the five timer steps of a period.
// The period is computed once when it opens (ProjectPeriod); the steps only
// show its flows phase by phase, and the period is committed to the run
// when its flows have been applied, right before its line and its report.
#include "simulation/PeriodCycle.h"

#include "core/NumberText.h"

namespace wendrick {

namespace {

// The two display waits; a wait that no model login has set holds the flows
// on screen for the pacing of a visible run.
int DisplayWait(std::int32_t ms) { return ms > 0 ? ms : kDefaultDisplayWaitMs; }
// The 1 ms steps that only yield to the event loop; never 0, which would
// never fire and stop the run.
int YieldWait(std::int32_t ms) { return ms > 0 ? ms : 1; }

// A decision's number as the entry box shows it and reads it back: the
// shortest text reads back to the same number, except that -0 shows as "0".
double AsEntered(double v) { return v == 0 ? 0.0 : v; }

}  // namespace

Readouts ReadoutsOf(const Outcome& o) {
    Readouts r;
    r.envInflow = Format00_000(o.envInflow);
    r.envOutflow = Format00_000(o.envOutflow);
    r.userInflow = Format00_000(o.arrivedInflow);
    r.userOutflow = Format00_000(o.arrivedOutflow);
    r.goal = Format00_000(o.goal());
    r.amount = Format00_000(o.amount());
    return r;
}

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

PeriodCycle::PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                         CycleHooks hooks)
    : s_(s),
      entry_(entry),
      scheduler_(scheduler),
      display_(display),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)) {}

PeriodCycle::~PeriodCycle() { *alive_ = false; }

void PeriodCycle::Load() {
    for (Step step : kAllSteps) scheduler_.Disarm(step);
    held_.clear();
    pendingModelDecision_.reset();
    state_ = CycleState::Idle;

    display_.ShowPeriod(s_.CurrentTrial);
    display_.RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
    entry_.Reset();
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    display_.EntryChanged();
    display_.FillTank(s_.AmountInTank);
    HideAllPipes();

    const PeriodReport start = StartReportOf(s_);
    readouts_ = Readouts{};
    if (s_.CurrentTrial != 0) {
        readouts_.envInflow = Format00_000(HistoryAt(s_.EnvInflow, s_.CurrentTrial));
        readouts_.envOutflow = Format00_000(HistoryAt(s_.EnvOutflow, s_.CurrentTrial));
    }
    readouts_.goal = Format00_000(start.goal);
    readouts_.amount = Format00_000(start.amount);
    display_.RefreshReadouts(readouts_);
}

void PeriodCycle::Cancel() {
    for (Step step : kAllSteps) scheduler_.Disarm(step);
    held_.clear();
}

void PeriodCycle::FinishPeriod() {
    held_.clear();
    const auto alive = alive_;
    // The step of each state, fired at once instead of when its timer is due;
    // the closing step is the period's last.
    static constexpr Step stepOf[] = {Step::OpenPeriod,    Step::OpenPeriod,     Step::EndEnvironmentDisplay,
                                      Step::BookUserFlows, Step::ApplyUserFlows, Step::ClosePeriod};
    while (*alive && state_ != CycleState::Idle) {
        const CycleState before = state_;
        Fire(stepOf[static_cast<std::size_t>(state_)]);
        if (!*alive || before == CycleState::Closing || state_ == before) break;
    }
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
    if (entry_.modelDriven) return;
    if (state_ != CycleState::Idle) {
        HeldSubmit h;
        h.inflowText = entry_.inflowText;
        h.outflowText = entry_.outflowText;
        Hold(std::move(h));
        return;
    }
    pendingModelDecision_.reset();
    StartPeriod();
}

DecisionVerdict PeriodCycle::SubmitDecision(const ModelDecision& d) {
    if (state_ != CycleState::Idle) {
        HeldSubmit h;
        h.fromModel = true;
        h.decision = d;
        return Hold(std::move(h)) ? DecisionVerdict::Held : DecisionVerdict::Refused;
    }
    if (s_.CurrentTrial < s_.MaxTrial) {
        // Refused before anything changes: the run stays as it was.
        Decision full = d.decision;
        if (!full.userInflow) full.userInflow = entry_.Inflow();
        if (!full.userOutflow) full.userOutflow = entry_.Outflow();
        if (!OutcomeIsSound(s_, ProjectPeriod(s_, full))) return DecisionVerdict::Refused;
    }
    // The boxes show the model's decision as they show a participant's.
    if (d.decision.userInflow) entry_.SetInflow(*d.decision.userInflow);
    if (d.decision.userOutflow) entry_.SetOutflow(*d.decision.userOutflow);
    pendingModelDecision_ = d.decision;
    StartPeriod();
    return DecisionVerdict::Started;
}

void PeriodCycle::StartPeriod() {
    entry_.submitEnabled = false;
    s_.StartTime = Now();
    scheduler_.Arm(Step::OpenPeriod, 1);
    state_ = CycleState::Opening;
    display_.EntryChanged();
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
            ApplyUserFlows();
            break;
        case Step::ClosePeriod:
            ClosePeriod();
            break;
    }
}

Decision PeriodCycle::EntryDecision() const {
    Decision d = pendingModelDecision_ ? *pendingModelDecision_ : Decision{};
    if (!d.userInflow) d.userInflow = entry_.Inflow();
    if (!d.userOutflow) d.userOutflow = entry_.Outflow();
    return d;
}

void PeriodCycle::OpenPeriod() {
    if (s_.CurrentTrial >= s_.MaxTrial) {
        // A Submit after the last period: only the client hears of it.
        pendingModelDecision_.reset();
        if (!CallHook(hooks_.reportRunOver)) return;
        EnterIdle();
        return;
    }
    if (entry_.inflowText.empty()) entry_.inflowText = "0";
    if (entry_.outflowText.empty()) entry_.outflowText = "0";
    period_ = ProjectPeriod(s_, EntryDecision());
    pendingModelDecision_.reset();
    if (!OutcomeIsSound(s_, period_)) {
        // Numbers typed into the boxes that the tank cannot take (a model's
        // are refused before they reach this step): the period is not
        // played and the entry is open again, as typed.
        entry_.submitEnabled = true;
        display_.EntryChanged();
        if (!CallHook(hooks_.refuseEntry)) return;
        EnterIdle();
        return;
    }
    display_.ShowPeriod(period_.trial);
    entry_.boxesEnabled = false;
    display_.EntryChanged();

    // The environment's flows act at once and are shown while they act.
    state_ = CycleState::EnvironmentShown;
    HideAllPipes();
    if (period_.environmentActs) {
        display_.PipeWater(s_.PipeEnvIn, true);
        display_.PipeWater(s_.PipeEnvOut, true);
        display_.ShowFlowBox(FlowBox::EnvironmentInflow, period_.envInflow);
        display_.ShowFlowBox(FlowBox::EnvironmentOutflow, period_.envOutflow);
        display_.FillTank(period_.stockAfterEnvironment);
    }
    scheduler_.Arm(Step::EndEnvironmentDisplay, DisplayWait(s_.EnvDelayInterval));
    DisableSubmit();
}

void PeriodCycle::EndEnvironmentDisplay() {
    if (period_.environmentActs) {
        display_.ClearFlowBox(FlowBox::EnvironmentInflow);
        display_.ClearFlowBox(FlowBox::EnvironmentOutflow);
    }
    state_ = CycleState::EnvironmentClearing;
    scheduler_.Arm(Step::BookUserFlows, YieldWait(s_.EnvMvInterval));
}

void PeriodCycle::BookUserFlows() {
    state_ = CycleState::UserFlowsShown;
    HideAllPipes();
    if (period_.dueInflow.due) {
        display_.PipeWater(s_.PipeUserIn, true);
        display_.ShowFlowBox(FlowBox::UserInflow, period_.dueInflow.amount);
    }
    if (period_.dueOutflow.due) {
        display_.PipeWater(s_.PipeUserOut, true);
        display_.ShowFlowBox(FlowBox::UserOutflow, period_.dueOutflow.amount);
    }
    scheduler_.Arm(Step::ApplyUserFlows, DisplayWait(s_.UserDelayInterval));
    DisableSubmit();
}

// The period is committed, scored and its line appended before the state
// report goes out, so a program killed right after a reply never loses the
// reported period.
void PeriodCycle::ApplyUserFlows() {
    HideAllPipes();
    if (period_.dueInflow.due) {
        display_.ClearFlowBox(FlowBox::UserInflow);
        display_.FillTank(period_.stockAfterInflow);
    }
    if (period_.dueOutflow.due) {
        display_.FillTank(period_.stock);
        display_.ClearFlowBox(FlowBox::UserOutflow);
    }
    CommitPeriod(s_, period_);
    readouts_ = ReadoutsOf(period_);
    display_.RefreshReadouts(readouts_);
    display_.RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
    s_.EndTime = Now();
    // The state stays UserFlowsShown while the hooks run: a Submit that
    // arrives in a nested event loop (a message box) is held.
    if (!CallHook(hooks_.writePeriodLogLine, period_)) return;
    if (hooks_.loggedIn && hooks_.loggedIn()) {
        if (!CallHook(hooks_.reportPeriod, ReportOf(period_))) return;
    }
    state_ = CycleState::Closing;
    scheduler_.Arm(Step::ClosePeriod, YieldWait(s_.UserMvInterval));
}

void PeriodCycle::ClosePeriod() {
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    entry_.Reset();
    display_.EntryChanged();
    // The state stays Closing while EndRun runs: a Submit that arrives in a
    // nested event loop (the questionnaire) is held.
    if (s_.CurrentTrial == s_.MaxTrial && !CallHook(hooks_.endRun)) return;
    EnterIdle();
}

// --- Helpers ----------------------------------------------------------------

void PeriodCycle::HideAllPipes() {
    display_.PipeWater(s_.PipeUserIn, false);
    display_.PipeWater(s_.PipeUserOut, false);
    display_.PipeWater(s_.PipeEnvIn, false);
    display_.PipeWater(s_.PipeEnvOut, false);
}

void PeriodCycle::DisableSubmit() {
    if (!entry_.submitEnabled) return;
    entry_.submitEnabled = false;
    display_.EntryChanged();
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
