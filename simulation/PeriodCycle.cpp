// The period cycle: Submit, the five timer steps of a period, the stock
// arithmetic of the environment and user flows, and the scoring.
#include "simulation/PeriodCycle.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/NumberText.h"
#include "core/SetupFile.h"

namespace wendrick {

namespace {

// Element i of a history, 0 for an index outside it. Odd delays can put the
// due index of a period outside the histories; such an element never holds a
// decision, so it reads as 0.
double At(const std::vector<double>& v, long long i) {
    return i >= 0 && static_cast<unsigned long long>(i) < v.size() ? v[static_cast<std::size_t>(i)] : 0.0;
}

// Writes element t, growing the history with 0 when it is too short.
void Put(std::vector<double>& v, long long t, double value) {
    if (t < 0) return;
    const auto i = static_cast<std::size_t>(t);
    if (v.size() <= i) v.resize(i + 1, 0.0);
    v[i] = value;
}

// A delay from the schedule: nearest whole number, halves to the even one,
// kept inside the 16-bit range of the delay fields.
std::int16_t ToDelay(double v) {
    const double r = RoundHalfEven(v);
    if (std::isnan(r)) return 0;
    if (r < std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    if (r > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(r);
}

// The two display waits; a wait that no model login has set holds the flows
// on screen for the pacing of a visible run.
int DisplayWait(std::int32_t ms) { return ms > 0 ? ms : kDefaultDisplayWaitMs; }
// The 1 ms steps that only yield to the event loop; never 0, which would
// never fire and stop the run.
int YieldWait(std::int32_t ms) { return ms > 0 ? ms : 1; }

// The period whose decision falls due in period t under delay d.
long long DueIndex(long long t, int d) { return t - (static_cast<long long>(d) - 1); }

}  // namespace

double RoundHalfUp(double x, double b) {
    const long double scaled = static_cast<long double>(x) * b + 0.5L;
    return static_cast<double>(std::floor(scaled) / b);
}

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
      display_(display),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<bool>(true)) {}

PeriodCycle::~PeriodCycle() { *alive_ = false; }

// --- Load ---------------------------------------------------------------

void PeriodCycle::Load() {
    for (StepTimer t : {StepTimer::Timer1, StepTimer::tmrEnvDelay, StepTimer::tmrEnvMv, StepTimer::tmrUserDelay,
                        StepTimer::tmrUserMv})
        scheduler_.Disarm(t);
    held_.clear();
    state_ = CycleState::Idle;

    display_.ShowPeriod(s_.CurrentTrial);
    display_.RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
    entry_.inflowText = "0";
    entry_.outflowText = "0";
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    display_.EntryChanged();

    // The scale converts the three stock values to drawing units once; the
    // stock then starts at the (converted) initial amount, whatever it held.
    PlaceYMarksState(s_);
    display_.FillTank(s_.InitialAmountInTank);
    s_.AmountInTank = s_.InitialAmountInTank;
    HideAllPipes();

    readouts_ = Readouts{};
    if (s_.CurrentTrial != 0) {
        readouts_.envInflow = Format00_000(At(s_.EnvInflow, s_.CurrentTrial));
        readouts_.envOutflow = Format00_000(At(s_.EnvOutflow, s_.CurrentTrial));
    }
    readouts_.goal = Format00_000(s_.GoalAmount / s_.UnitScale);
    readouts_.amount = Format00_000(s_.AmountInTank / s_.UnitScale);
    display_.RefreshReadouts(readouts_);
}

// --- Submit ---------------------------------------------------------------

void PeriodCycle::Submit() {
    if (state_ != CycleState::Idle) {
        HeldSubmit h;
        h.inflowText = entry_.inflowText;
        h.outflowText = entry_.outflowText;
        held_.push_back(std::move(h));
        return;
    }
    StartPeriod();
}

void PeriodCycle::SubmitDecision(const ModelDecision& d) {
    if (state_ != CycleState::Idle) {
        HeldSubmit h;
        h.fromModel = true;
        h.decision = d;
        held_.push_back(std::move(h));
        return;
    }
    ApplyDecision(d);
    StartPeriod();
}

void PeriodCycle::ApplyDecision(const ModelDecision& d) {
    // EI and EO belong to the period this Submit opens.
    const long long next = static_cast<long long>(s_.CurrentTrial) + 1;
    for (const auto& [key, value] : d.assignments) {
        if (key == "UI") {
            entry_.inflowText = FormatShortest(value);
        } else if (key == "UO") {
            entry_.outflowText = FormatShortest(value);
        } else if ((key == "EI" || key == "EO") && next >= 0) {
            EnsureEnvironmentIndex(s_, static_cast<std::size_t>(next));
            (key == "EI" ? s_.EnvInflow : s_.EnvOutflow)[static_cast<std::size_t>(next)] = value;
        }
    }
}

void PeriodCycle::StartPeriod() {
    closeStarted_ = false;
    entry_.submitEnabled = false;
    s_.StartTime = Now();
    scheduler_.Arm(StepTimer::Timer1, 1);
    state_ = CycleState::Opening;
    display_.EntryChanged();
}

void PeriodCycle::CarryOut(HeldSubmit& h) {
    if (h.fromModel) {
        SubmitDecision(h.decision);
    } else {
        entry_.inflowText = std::move(h.inflowText);
        entry_.outflowText = std::move(h.outflowText);
        Submit();
    }
}

void PeriodCycle::EnterIdle() {
    state_ = CycleState::Idle;
    // The next held Submit starts its period; that only arms Timer1, so a
    // long queue is worked off one period at a time, never by recursion.
    if (!held_.empty()) {
        HeldSubmit h = std::move(held_.front());
        held_.pop_front();
        CarryOut(h);
    }
}

// --- The timer steps --------------------------------------------------------

void PeriodCycle::Fire(StepTimer timer) {
    // Each timer belongs to one state; a timer that fires in another state is
    // stale (it would start a second chain of steps) and is dropped.
    static constexpr CycleState owner[] = {CycleState::Opening, CycleState::EnvironmentShown,
                                           CycleState::EnvironmentClearing, CycleState::UserFlowsShown,
                                           CycleState::Closing};
    const auto index = static_cast<std::size_t>(timer);
    if (index >= std::size(owner) || owner[index] != state_) {
        scheduler_.Disarm(timer);
        return;
    }
    switch (timer) {
        case StepTimer::Timer1:
            OpenPeriod();
            break;
        case StepTimer::tmrEnvDelay:
            EndEnvironmentDisplay();
            break;
        case StepTimer::tmrEnvMv:
            scheduler_.Disarm(StepTimer::tmrEnvMv);
            processDecision();
            break;
        case StepTimer::tmrUserDelay:
            ApplyAndReport();
            break;
        case StepTimer::tmrUserMv:
            ClosePeriod();
            break;
    }
}

void PeriodCycle::OpenPeriod() {
    scheduler_.Disarm(StepTimer::Timer1);
    if (s_.CurrentTrial >= s_.MaxTrial) {
        // A Submit after the last period: only the client hears of it.
        if (!SendToClient("END_PROGRAM")) return;
        EnterIdle();
        return;
    }
    const int t = ++s_.CurrentTrial;
    display_.ShowPeriod(t);
    entry_.boxesEnabled = false;
    if (entry_.inflowText.empty()) entry_.inflowText = "0";
    if (entry_.outflowText.empty()) entry_.outflowText = "0";
    display_.EntryChanged();
    // Text that is no number reads as its longest leading number (0 when
    // there is none), so an odd entry never stops the run.
    Put(s_.UserInflow, t, ReadLeadingNumber(entry_.inflowText));
    Put(s_.UserOutflow, t, ReadLeadingNumber(entry_.outflowText));
    EnvironmentDecision();
}

bool PeriodCycle::EnvironmentActs(int t) const { return At(s_.EnvInflow, t) >= 0 || At(s_.EnvOutflow, t) >= 0; }

void PeriodCycle::EnvironmentDecision() {
    state_ = CycleState::EnvironmentShown;
    const int t = s_.CurrentTrial;
    // A period beyond the environment series extends it with 0.
    if (t >= 0) EnsureEnvironmentIndex(s_, static_cast<std::size_t>(t));
    HideAllPipes();
    if (EnvironmentActs(t)) {
        const double in = At(s_.EnvInflow, t);
        const double out = At(s_.EnvOutflow, t);
        display_.PipeWater(s_.PipeEnvIn, true);
        display_.PipeWater(s_.PipeEnvOut, true);
        display_.ShowFlowBox(FlowBox::lblEnvInCon, in);
        display_.ShowFlowBox(FlowBox::lblEnvOutCon, out);
        s_.AmountInTank = (in - out) + (1 / s_.UnitScale) * s_.AmountInTank;
        s_.AmountInTank = s_.UnitScale * s_.AmountInTank;
        display_.FillTank(s_.AmountInTank);
    }
    scheduler_.Arm(StepTimer::tmrEnvDelay, DisplayWait(s_.EnvDelayInterval));
    DisableSubmit();
}

void PeriodCycle::EndEnvironmentDisplay() {
    scheduler_.Disarm(StepTimer::tmrEnvDelay);
    if (EnvironmentActs(s_.CurrentTrial)) {
        display_.ClearFlowBox(FlowBox::lblEnvInCon);
        display_.ClearFlowBox(FlowBox::lblEnvOutCon);
    }
    state_ = CycleState::EnvironmentClearing;
    scheduler_.Arm(StepTimer::tmrEnvMv, YieldWait(s_.EnvMvInterval));
}

void PeriodCycle::SwitchDelays(int t) {
    for (int i = 0; i < s_.InDelayStageCount && static_cast<std::size_t>(i) < s_.InDelayChangeTrial.size(); ++i)
        if (t == s_.InDelayChangeTrial[i] && t != s_.MaxTrial)
            s_.inFlowTPAfter = ToDelay(At(s_.inFlowDelayValue, i + 1));
    for (int i = 0; i < s_.OutDelayStageCount && static_cast<std::size_t>(i) < s_.OutDelayChangeTrial.size(); ++i)
        if (t == s_.OutDelayChangeTrial[i] && t != s_.MaxTrial)
            s_.outFlowTPAfter = ToDelay(At(s_.outFlowDelayValue, i + 1));
}

long long PeriodCycle::KIn() const { return DueIndex(s_.CurrentTrial, s_.inFlowTPAfter); }
long long PeriodCycle::KOut() const { return DueIndex(s_.CurrentTrial, s_.outFlowTPAfter); }

void PeriodCycle::processDecision() {
    state_ = CycleState::UserFlowsShown;
    const int t = s_.CurrentTrial;
    HideAllPipes();
    SwitchDelays(t);

    const long long kIn = KIn();
    if (kIn < 1) {
        display_.PipeWater(s_.PipeUserIn, true);
        display_.ShowFlowBox(FlowBox::lblUsrInCon, At(s_.BackOrder, t));
        s_.TotalBackOrder = s_.TotalBackOrder - At(s_.BackOrder, t) + At(s_.UserInflow, t);
    } else {
        if (At(s_.UserInflow, kIn) > 0) {
            display_.PipeWater(s_.PipeUserIn, true);
            display_.ShowFlowBox(FlowBox::lblUsrInCon, At(s_.UserInflow, kIn));
        }
        s_.TotalBackOrder = s_.TotalBackOrder - At(s_.UserInflow, kIn) + At(s_.UserInflow, t);
    }

    const long long kOut = KOut();
    if (kOut < 1) {
        display_.PipeWater(s_.PipeUserOut, true);
        display_.ShowFlowBox(FlowBox::lblUsrOutCon, At(s_.ForwardDischarge, t));
        s_.TotalForwardDischarge = s_.TotalForwardDischarge - At(s_.ForwardDischarge, t) + At(s_.UserOutflow, t);
    } else {
        if (At(s_.UserOutflow, kOut) > 0) {
            display_.PipeWater(s_.PipeUserOut, true);
            display_.ShowFlowBox(FlowBox::lblUsrOutCon, At(s_.UserOutflow, kOut));
        }
        s_.TotalForwardDischarge = s_.TotalForwardDischarge - At(s_.UserOutflow, kOut) + At(s_.UserOutflow, t);
    }

    scheduler_.Arm(StepTimer::tmrUserDelay, DisplayWait(s_.UserDelayInterval));
    DisableSubmit();
}

void PeriodCycle::ApplyDueUserFlows() {
    const int t = s_.CurrentTrial;

    const long long kIn = KIn();
    bool due = true;
    double f = 0;
    if (kIn < 1)
        f = At(s_.BackOrder, t);
    else if (At(s_.UserInflow, kIn) > 0)
        f = At(s_.UserInflow, kIn);
    else
        due = false;
    if (due) {
        s_.AmountInTank = (1 / s_.UnitScale) * s_.AmountInTank + f;
        s_.AmountInTank = s_.UnitScale * s_.AmountInTank;
        display_.ClearFlowBox(FlowBox::lblUsrInCon);
        display_.FillTank(s_.AmountInTank);
    }

    const long long kOut = KOut();
    due = true;
    f = 0;
    if (kOut < 1)
        f = At(s_.ForwardDischarge, t);
    else if (At(s_.UserOutflow, kOut) > 0)
        f = At(s_.UserOutflow, kOut);
    else
        due = false;
    if (due) {
        s_.AmountInTank = (1 / s_.UnitScale) * s_.AmountInTank - f;
        s_.AmountInTank = s_.UnitScale * s_.AmountInTank;
        display_.FillTank(s_.AmountInTank);
        display_.ClearFlowBox(FlowBox::lblUsrOutCon);
    }
}

Readouts PeriodCycle::CurrentReadouts() const {
    const int t = s_.CurrentTrial;
    const long long kIn = KIn();
    const long long kOut = KOut();
    Readouts r;
    r.envInflow = Format00_000(At(s_.EnvInflow, t));
    r.envOutflow = Format00_000(At(s_.EnvOutflow, t));
    // The decision that fell due this period (0 before the first can arrive).
    r.userInflow = Format00_000(kIn >= 1 ? At(s_.UserInflow, kIn) : 0.0);
    r.userOutflow = Format00_000(kOut >= 1 ? At(s_.UserOutflow, kOut) : 0.0);
    r.goal = Format00_000(s_.GoalAmount / s_.UnitScale);
    r.amount = Format00_000(s_.AmountInTank / s_.UnitScale);
    return r;
}

void PeriodCycle::ApplyAndReport() {
    scheduler_.Disarm(StepTimer::tmrUserDelay);
    HideAllPipes();
    ApplyDueUserFlows();
    readouts_ = CurrentReadouts();
    display_.RefreshReadouts(readouts_);
    // The state report takes its flows from the readouts just written.
    if (hooks_.loggedIn && hooks_.loggedIn() && !SendToClient("BETWEEN")) return;
    state_ = CycleState::Closing;
    scheduler_.Arm(StepTimer::tmrUserMv, YieldWait(s_.UserMvInterval));
}

void PeriodCycle::CalCost(double& AmtInTank) {
    const double g = (1 / s_.UnitScale) * s_.GoalAmount;
    const double lower = RoundHalfUp(g - s_.GoalLowerBound, 1000);
    const double upper = RoundHalfUp(g + s_.GoalUpperBound, 1000);
    const double a = RoundHalfUp((1 / s_.UnitScale) * AmtInTank, 1000);
    if (lower <= a && a <= upper) {
        s_.CurrentBonus = s_.PeriodBonus;
        s_.TotalBonus = s_.TotalBonus + s_.CurrentBonus;
    } else {
        s_.CurrentBonus = 0;
    }
    display_.RefreshBonusLines(s_.CurrentBonus, s_.TotalBonus);
}

void PeriodCycle::ClosePeriod(bool runGoesOn) {
    scheduler_.Disarm(StepTimer::tmrUserMv);
    closeStarted_ = true;
    CalCost(s_.AmountInTank);
    entry_.submitEnabled = true;
    entry_.boxesEnabled = true;
    entry_.inflowText = "0";
    entry_.outflowText = "0";
    display_.EntryChanged();
    s_.EndTime = Now();
    // The state stays Closing while the hooks run: a Submit that arrives in a
    // nested event loop (a message box, the questionnaire) is held.
    if (!CallHook(hooks_.writePeriodLogLine)) return;
    if (!runGoesOn) {
        state_ = CycleState::Idle;
        return;
    }
    if (s_.CurrentTrial == s_.MaxTrial && !CallHook(hooks_.endRun)) return;
    EnterIdle();
}

void PeriodCycle::CompletePendingClose() {
    if (state_ != CycleState::Closing || closeStarted_) return;
    held_.clear();
    ClosePeriod(false);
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

bool PeriodCycle::CallHook(const std::function<void()>& hook) {
    if (!hook) return true;
    // Called through copies, so neither the hook nor the flag goes away while
    // the hook runs, even when it destroys this cycle.
    const auto alive = alive_;
    const auto call = hook;
    call();
    return *alive;
}

bool PeriodCycle::SendToClient(const std::string& request) {
    if (!hooks_.sendToClient) return true;
    const auto alive = alive_;
    const auto send = hooks_.sendToClient;
    send(request);
    return *alive;
}

// --- Back-to-back scheduler ---------------------------------------------------

}  // namespace wendrick
