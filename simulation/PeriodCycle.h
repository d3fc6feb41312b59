// The pacing of a shown run: the timed display phases of a period. The
// period itself is a value (simulation/Period.h); the cycle computes it when
// the period opens and replays it on its display through five one-shot step
// timers, commits it when its flows have been shown, and holds Submits that
// arrive meanwhile. It talks outward only through a step scheduler, a cycle
// display and a few typed hooks. A hidden (BATCH) run has no cycle: each of
// its decisions plays its period at once (PlayPeriod).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/ExperimentState.h"
#include "simulation/Period.h"

namespace wendrick {

enum class CycleState { Idle, Opening, EnvironmentShown, EnvironmentClearing, UserFlowsShown, Closing };

// The steps of a period, each run by its own one-shot timer, named by what
// runs when it fires.
enum class Step { OpenPeriod, EndEnvironmentDisplay, BookUserFlows, ApplyUserFlows, ClosePeriod };
inline constexpr Step kAllSteps[] = {Step::OpenPeriod, Step::EndEnvironmentDisplay, Step::BookUserFlows,
                                     Step::ApplyUserFlows, Step::ClosePeriod};

// The four value boxes beside the pipes.
enum class FlowBox { UserInflow, UserOutflow, EnvironmentInflow, EnvironmentOutflow };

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
struct Readouts {
    std::string envInflow, envOutflow, userInflow, userOutflow, goal, amount;
};
// The readouts of a played period.
Readouts ReadoutsOf(const Outcome& o);

// What the cycle shows. Every operation does nothing by default.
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
    // A model client drives the run: the boxes only show its decisions, and
    // a Submit from the window plays nothing, so that no one at the keyboard
    // plays a period inside the model's run (before or after its client is
    // lost).
    bool modelDriven = false;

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

// A model client's decision and the message it came in, for a refusal that
// is only known later.
struct ModelDecision {
    Decision decision;
    std::string received;
};

// What became of a model decision handed to a run.
enum class DecisionVerdict {
    Started,  // played at once, or (in a shown run) its period opens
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
    std::function<void(const Outcome&)> writePeriodLogLine;        // append the period's line
    std::function<void()> endRun;                                  // after the last period
    std::function<TimeOfDay()> now;                                // current time of day
    // Numbers typed into the boxes that the tank cannot take: the period is
    // not played and the entry is open again.
    std::function<void()> refuseEntry;
};

// Display wait of a run whose waits no model login has set.
inline constexpr int kDefaultDisplayWaitMs = 2000;

class PeriodCycle {
public:
    PeriodCycle(ExperimentState& s, DecisionEntry& entry, StepScheduler& scheduler, CycleDisplay& display,
                CycleHooks hooks);
    ~PeriodCycle();
    PeriodCycle(const PeriodCycle&) = delete;
    PeriodCycle& operator=(const PeriodCycle&) = delete;

    // The display of the run's load: counter, bonus lines, entry "0", the
    // first fill, pipes hidden, readouts; cycle Idle. The run's numbers are
    // already laid out (LoadRunNumbers).
    void Load();

    // Submit from the button. In Idle it starts a period; in any other state
    // it is held (with the decision texts as they are now) and carried out,
    // in order, once the cycle is Idle again. Ignored in a model's run.
    void Submit();
    // A model decision: started at once in Idle, otherwise held likewise.
    DecisionVerdict SubmitDecision(const ModelDecision& d);

    // A step's timer fired.
    void Fire(Step step);
    // Stops every pending step and forgets held Submits: the run is left.
    void Cancel();
    // Plays the rest of the period under way at once, through the same steps
    // and hooks (its line written, its report sent where a client listens,
    // EndRun after the last period), and forgets held Submits: a run that
    // ends now keeps no half-played period. Nothing happens in Idle.
    void FinishPeriod();

    CycleState state() const { return state_; }
    // The readouts of the last period closed (of the load before the first).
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
    bool Hold(HeldSubmit h);
    // The decision of the period that opens: the model's numbers, a flow it
    // left out read from the entry as a Submit from the button would.
    Decision EntryDecision() const;
    void OpenPeriod();
    void EndEnvironmentDisplay();
    void BookUserFlows();
    void ApplyUserFlows();
    void ClosePeriod();
    void EnterIdle();  // back to Idle; the next held Submit starts
    void HideAllPipes();
    void DisableSubmit();
    TimeOfDay Now() const;
    // Calls a hook; false when the cycle was destroyed meanwhile (a hook may
    // run a nested event loop in which the run is discarded).
    template <class F, class... Args>
    bool CallHook(const F& hook, const Args&... args);

    ExperimentState& s_;
    DecisionEntry& entry_;
    StepScheduler& scheduler_;
    CycleDisplay& display_;
    CycleHooks hooks_;
    CycleState state_ = CycleState::Idle;
    // The model decision of the period that opens next (the entry holds its
    // flows as texts), and the period being played out.
    std::optional<Decision> pendingModelDecision_;
    Outcome period_;
    Readouts readouts_;
    std::deque<HeldSubmit> held_;
    std::shared_ptr<bool> alive_;
};

}  // namespace wendrick
