// The period cycle: a state machine over the steps of one period, driven by
// one-shot step timers. It talks outward only through a step scheduler, a
// cycle display and a few hooks, so it runs the same behind the task window,
// behind no window at all, and in tests with steps run back to back.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ExperimentState.h"

namespace wendrick {

enum class CycleState { Idle, Opening, EnvironmentShown, EnvironmentClearing, UserFlowsShown, Closing };

// The task window's step timers; each is used one-shot.
enum class StepTimer { Timer1, tmrEnvDelay, tmrEnvMv, tmrUserDelay, tmrUserMv };

// The four value boxes beside the pipes.
enum class FlowBox { lblUsrInCon, lblUsrOutCon, lblEnvInCon, lblEnvOutCon };

// Height of the tank outline in design units; the scale puts NumberOfMarks
// marks on it, so UnitScale = 3585 / 10 = 358.5 drawing units per gallon.
inline constexpr double kTankHeight = 3585.0;

// "Run step X after N ms". The owner calls PeriodCycle::Fire(timer) when a
// timer is due. An interval of 0 or less never fires; 1 ms only yields to
// the event loop.
class StepScheduler {
public:
    virtual ~StepScheduler() = default;
    virtual void Arm(StepTimer timer, int ms) = 0;
    virtual void Disarm(StepTimer timer) = 0;
};

// The six readout texts of the task window, each in the pattern "00.000".
// The four flow texts are also the flows of the state report to a model.
struct Readouts {
    std::string envInflow, envOutflow, userInflow, userOutflow, goal, amount;
};

// What the cycle shows. Every operation does nothing by default, so this
// class itself is the display of a screenless run.
class CycleDisplay {
public:
    virtual ~CycleDisplay() = default;
    virtual void FillTank(double /*amountInDrawingUnits*/) {}
    virtual void PipeWater(int /*region*/, bool /*visible*/) {}
    virtual void ShowFlowBox(FlowBox, double /*value*/) {}
    virtual void ClearFlowBox(FlowBox) {}
    virtual void ShowPeriod(int /*currentTrial*/) {}
    virtual void RefreshReadouts(const Readouts&) {}
    virtual void RefreshBonusLines(double /*currentBonus*/, double /*totalBonus*/) {}
    // The decision entry (texts or enabled flags) changed: sync the widgets.
    virtual void EntryChanged() {}
};

// The two decision texts and the enabled state of the entry. The task
// window's boxes and the model protocol both write the texts; the cycle
// reads them at the opening of a period.
struct DecisionEntry {
    std::string inflowText = "0";
    std::string outflowText = "0";
    bool submitEnabled = true;
    bool boxesEnabled = true;
};

// A model client's decision: the assignments of its words in their order
// (key "UI", "UO", "EI" or "EO" and the number read), carried out on the
// entry and the environment series at the moment the Submit runs.
struct ModelDecision {
    std::vector<std::pair<std::string, double>> assignments;
};

struct CycleHooks {
    std::function<bool()> loggedIn;                        // a model client is logged in
    std::function<void(const std::string&)> sendToClient;  // "BETWEEN", "END_PROGRAM"
    std::function<void()> writePeriodLogLine;              // append the period's line
    std::function<void()> endRun;                          // after the last period
    std::function<TimeOfDay()> now;                        // current time of day
};

// Display wait of a run whose waits no model login has set.
inline constexpr int kDefaultDisplayWaitMs = 2000;

// x rounded to the nearest multiple of 1/b, halves upwards: Int(x * b + 0.5) / b
// with extended-precision intermediates, the result rounded to double.
double RoundHalfUp(double x, double b);

// The state part of laying out the tank's scale: sets UnitsPerMark and
// UnitScale and converts GoalAmount, InitialAmountInTank and AmountInTank to
// drawing units. Called exactly once per run, when the task window loads.
void PlaceYMarksState(ExperimentState& s, double tankHeight = kTankHeight);

class PeriodCycle {
public:
    PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                CycleHooks hooks);
    ~PeriodCycle();
    PeriodCycle(const PeriodCycle&) = delete;
    PeriodCycle& operator=(const PeriodCycle&) = delete;

    // State part of the task window's load: scale and unit conversion, the
    // first fill, pipes hidden, both boxes "0", cycle Idle.
    void Load();

    // Submit from the button or from a model decision. In Idle it starts a
    // period; in any other state it is held (with the decision texts as they
    // are now) and carried out, in order, once the cycle is Idle again.
    void Submit();
    // A model decision: carried out at once in Idle, otherwise held likewise.
    void SubmitDecision(const ModelDecision& d);

    // A step timer fired.
    void Fire(StepTimer timer);

    // A run left between a period's state report and its closing step (a
    // reset or a quit within that last yield): the period is closed now, so
    // its bonus is scored and its log line written. The end of the run and
    // held Submits are not carried out; the run is being discarded.
    void CompletePendingClose();

    // The steps, public as the task window's methods.
    void EnvironmentDecision();
    void processDecision();
    void ApplyDueUserFlows();
    void CalCost(double& AmtInTank);

    CycleState state() const { return state_; }
    const Readouts& readouts() const { return readouts_; }
    std::size_t heldSubmits() const { return held_.size(); }

private:
    // A Submit that arrived while a period was still being played out.
    struct HeldSubmit {
        bool fromModel = false;
        ModelDecision decision;               // a model decision, applied when its turn comes
        std::string inflowText, outflowText;  // a Submit from the entry: its texts at that moment
    };

    void StartPeriod();            // Submit in Idle
    void CarryOut(HeldSubmit& h);  // a held Submit whose turn has come
    void ApplyDecision(const ModelDecision& d);
    void OpenPeriod();             // Timer1
    void EndEnvironmentDisplay();  // tmrEnvDelay
    void ApplyAndReport();         // tmrUserDelay
    // tmrUserMv. With runGoesOn false (a run being left) the period is scored
    // and logged, but the end of the run and held Submits are not carried out.
    void ClosePeriod(bool runGoesOn = true);
    void EnterIdle();  // back to Idle; the next held Submit starts
    void HideAllPipes();
    void DisableSubmit();
    void SwitchDelays(int t);
    bool EnvironmentActs(int t) const;
    long long KIn() const;
    long long KOut() const;
    Readouts CurrentReadouts() const;
    TimeOfDay Now() const;
    // Calls a hook; false when the cycle was destroyed meanwhile (a hook may
    // run a nested event loop in which the task window is unloaded).
    bool CallHook(const std::function<void()>& hook);
    bool SendToClient(const std::string& request);

    ExperimentState& s_;
    DecisionEntry& entry_;
    StepScheduler& scheduler_;
    CycleDisplay& display_;
    CycleHooks hooks_;
    CycleState state_ = CycleState::Idle;
    Readouts readouts_;
    std::deque<HeldSubmit> held_;
    std::shared_ptr<bool> alive_;
    bool closeStarted_ = false;  // the closing step of the current period has begun
};

}  // namespace wendrick
