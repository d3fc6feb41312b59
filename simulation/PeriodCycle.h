// The period cycle: a state machine over the steps of one period, driven by
// one-shot step timers. It talks outward only through a step scheduler, a
// cycle display and a few typed hooks, so it runs the same behind the task
// window, behind no window at all, and in tests with steps run back to back.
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

// The steps of a period, each run by its own one-shot timer, named by what
// runs when it fires.
enum class Step { OpenPeriod, EndEnvironmentDisplay, BookUserFlows, ApplyUserFlows, ClosePeriod };
inline constexpr Step kAllSteps[] = {Step::OpenPeriod, Step::EndEnvironmentDisplay, Step::BookUserFlows,
                                     Step::ApplyUserFlows, Step::ClosePeriod};

// The four value boxes beside the pipes.
enum class FlowBox { UserInflow, UserOutflow, EnvironmentInflow, EnvironmentOutflow };

// Height of the tank outline in design units; the scale puts NumberOfMarks
// marks on it, so UnitScale = 3585 / 10 = 358.5 drawing units per gallon.
inline constexpr double kTankHeight = 3585.0;

// "Run step X after N ms". The owner calls PeriodCycle::Fire(step) when a
// step is due. An interval of 0 or less never fires; 1 ms only yields to
// the event loop.
class StepScheduler {
public:
    virtual ~StepScheduler() = default;
    virtual void Arm(Step step, int ms) = 0;
    virtual void Disarm(Step step) = 0;
};

// The six readout texts of the task window, each in the pattern "00.000".
// The four flow texts are also the flows of the state report to a model.
struct Readouts {
    std::string envInflow, envOutflow, userInflow, userOutflow, goal, amount;
};

// The four flows the readouts show after a period: the environment's of
// the period and the user's decisions that fell due in it.
struct ReadoutFlows {
    double envInflow = 0, envOutflow = 0, userInflow = 0, userOutflow = 0;
};

// The state of a run as a model client is told it: at the start of a run
// (no flows yet) and after each period (the four flows of the readouts just
// shown, which the report writes as the readouts do).
struct PeriodReport {
    int trial = 0;
    double goal = 0;    // gallons
    double amount = 0;  // gallons
    bool hasFlows = false;
    ReadoutFlows flows;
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
    // True for a display that shows the readouts: the cycle then formats them
    // each period. A screenless run has them formatted only when a state
    // report needs them or someone asks.
    virtual bool ShowsReadouts() const { return false; }
    virtual void RefreshBonusLines(double /*currentBonus*/, double /*totalBonus*/) {}
    // The decision entry (texts or enabled flags) changed: sync the widgets.
    virtual void EntryChanged() {}
};

// The two decision texts and the enabled state of the entry. The task
// window's boxes write the texts as a person types; a model decision sets
// its numbers, and the texts only show them. The cycle reads the numbers
// when a model set them, the texts otherwise, at the opening of a period.
struct DecisionEntry {
    std::string inflowText = "0";
    std::string outflowText = "0";
    bool submitEnabled = true;
    bool boxesEnabled = true;
    bool hasInflowValue = false, hasOutflowValue = false;
    double inflowValue = 0, outflowValue = 0;

    // Text typed into a box: the number is read from it from now on.
    void TypeInflow(std::string text);
    void TypeOutflow(std::string text);
    // A number from a model decision, shown as its shortest text.
    void SetInflow(double value);
    void SetOutflow(double value);
    // Both boxes back to "0".
    void Reset();
    double Inflow() const;
    double Outflow() const;
};

// A model client's decision: the assignments of its words in their order
// (key "UI", "UO", "EI" or "EO" and the number read), carried out on the
// entry and the environment series at the moment the Submit runs. `received`
// is the message it came in, for a refusal that is only known later.
struct ModelDecision {
    std::vector<std::pair<std::string, double>> assignments;
    std::string received;
};

// What became of a model decision handed to the cycle.
enum class DecisionVerdict {
    Started,  // the cycle was Idle: the period opens
    Held,     // a period is being played out: carried out once the cycle is Idle
    Refused,  // beyond the bound of held decisions, or its numbers would overflow the run
};

// Submits held while a period is played out; more are refused.
inline constexpr std::size_t kMaxHeldSubmits = 8;

struct CycleHooks {
    std::function<bool()> loggedIn;                                // a model client is logged in
    std::function<void(const PeriodReport&)> reportPeriod;         // the state report of a closed period
    std::function<void()> reportRunOver;                           // a Submit after the last period
    std::function<void(const ModelDecision&)> refuseHeldDecision;  // a held decision refused at its turn
    std::function<void()> writePeriodLogLine;                      // append the period's line
    std::function<void()> endRun;                                  // after the last period
    std::function<TimeOfDay()> now;                                // current time of day
};

// Display wait of a run whose waits no model login has set.
inline constexpr int kDefaultDisplayWaitMs = 2000;

// The state part of laying out the tank's scale: sets UnitsPerMark and
// UnitScale and converts GoalAmount, InitialAmountInTank and AmountInTank to
// drawing units. Called exactly once per run, when the run loads.
void PlaceYMarksState(ExperimentState& s, double tankHeight = kTankHeight);

class PeriodCycle {
public:
    PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                CycleHooks hooks);
    ~PeriodCycle();
    PeriodCycle(const PeriodCycle&) = delete;
    PeriodCycle& operator=(const PeriodCycle&) = delete;

    // State part of the run's load: scale and unit conversion, the first
    // fill, pipes hidden, both boxes "0", cycle Idle.
    void Load();
    // The display from now on (a window built after the load).
    void SetDisplay(CycleDisplay& display) { display_ = &display; }

    // Submit from the button. In Idle it starts a period; in any other state
    // it is held (with the decision texts as they are now) and carried out,
    // in order, once the cycle is Idle again.
    void Submit();
    // A model decision: carried out at once in Idle, otherwise held likewise.
    DecisionVerdict SubmitDecision(const ModelDecision& d);

    // A step's timer fired.
    void Fire(Step step);
    // Stops every pending step and forgets held Submits: the run is left.
    void Cancel();

    CycleState state() const { return state_; }
    // The readouts of the last period closed (of the load before the first).
    const Readouts& readouts() const;
    std::size_t heldSubmits() const { return held_.size(); }
    // The run's state before its first period, for a model client.
    PeriodReport StartReport() const;

private:
    // A Submit that arrived while a period was still being played out.
    struct HeldSubmit {
        bool fromModel = false;
        ModelDecision decision;               // a model decision, applied when its turn comes
        std::string inflowText, outflowText;  // a Submit from the entry: its texts at that moment
    };

    void StartPeriod();            // Submit in Idle
    void CarryOut(HeldSubmit& h);  // a held Submit whose turn has come
    bool Hold(HeldSubmit h);
    bool StaysFinite(const ModelDecision& d) const;
    void ApplyDecision(const ModelDecision& d);
    void OpenPeriod();
    void EnvironmentStep();
    void EndEnvironmentDisplay();
    void BookUserFlows();
    void ApplyDueUserFlows();
    void ScoreAndReport();
    void ClosePeriod();
    void EnterIdle();  // back to Idle; the next held Submit starts
    void HideAllPipes();
    void DisableSubmit();
    ReadoutFlows CurrentFlows() const;
    // The six readout texts of these flows and the current goal and stock.
    Readouts ReadoutsOf(const ReadoutFlows& flows) const;
    TimeOfDay Now() const;
    // Calls a hook; false when the cycle was destroyed meanwhile (a hook may
    // run a nested event loop in which the run is discarded).
    template <class F, class... Args>
    bool CallHook(const F& hook, const Args&... args);

    ExperimentState& s_;
    DecisionEntry& entry_;
    StepScheduler& scheduler_;
    CycleDisplay* display_;
    CycleHooks hooks_;
    CycleState state_ = CycleState::Idle;
    // The readouts, formatted when the display or a report needs them, or
    // when readouts() is asked for them.
    mutable Readouts readouts_;
    mutable bool readoutsCurrent_ = false;
    std::deque<HeldSubmit> held_;
    std::shared_ptr<bool> alive_;
};

}  // namespace wendrick
