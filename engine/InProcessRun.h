// One run of the task inside the caller's process, for model fitting: the
// programs' login readers and setup check, their period cycle on a
// back-to-back scheduler with no display, and the state reports and period
// log fields the program would produce for the same decisions. No window, no
// socket, no file; each object is independent of every other, so separate
// runs may be played on separate threads.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ExperimentState.h"
#include "core/SetupFile.h"
#include "simulation/BackToBackScheduler.h"
#include "simulation/PeriodCycle.h"

namespace wendrick {

// A setup that the login's check refuses (an initial back order or forward
// discharge with a delay of 1). The program shows kSetupCheckMessage; the
// engine refuses the run, since a model fit should not run a setup that the
// experimenter's program would flag.
class SetupRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The period log's columns that a run in process fills: the 22 columns of
// Data.txt without Date, StartTime and EndTime.
const std::vector<std::string>& EngineLogColumns();

// What a period leaves behind for the caller. The texts are captured at the
// moment the program would send or write them, only when asked for.
struct EngineCapture {
    bool stateText = true;  // the state report of each period
    bool logFields = true;  // the period log's fields of each period
};

// A setup read by the login's rules and checked as the login checks it,
// together with the model's login name and run mode: read once, it starts any
// number of runs. Throws ConfigurationError (a key or value at fault, or a
// login word the program would refuse) or SetupRefused.
class EngineSetup {
public:
    explicit EngineSetup(const SetupFile& setup, std::string subject = "model", std::string version = "BATCH");
    int maxTrial() const { return login_.MaxTrial; }

private:
    friend class InProcessRun;
    ExperimentState login_;  // the state as the login leaves it
};

class InProcessRun {
public:
    explicit InProcessRun(const EngineSetup& setup, EngineCapture capture = {});
    ~InProcessRun();
    InProcessRun(const InProcessRun&) = delete;
    InProcessRun& operator=(const InProcessRun&) = delete;

    // One model decision (DECISION UI ui UO uo EI ei EO eo), played to the
    // end of its period. Returns false, changing nothing, when the run had
    // already ended: the program then answers "END_PROGRAM".
    bool Step(double ui, double uo, double ei, double eo);

    bool done() const { return s_.CurrentTrial >= s_.MaxTrial; }
    int period() const { return s_.CurrentTrial; }
    int maxTrial() const { return s_.MaxTrial; }
    // The stock in gallons, unrounded, as the period log divides it.
    double amount() const { return s_.AmountInTank / s_.UnitScale; }
    double goal() const { return s_.GoalAmount / s_.UnitScale; }
    double bonus() const { return s_.CurrentBonus; }
    double total() const { return s_.TotalBonus; }
    const ExperimentState& state() const { return s_; }
    // The flow readouts of the last period (the flows of its state report).
    const Readouts& readouts() const;

    // The last message the program would have sent (plain form): the initial
    // state after the login, then each period's state, "END_PROGRAM" for a
    // step after the end. Empty when state texts are not captured.
    const std::string& reply() const { return reply_; }
    // The period log's fields of the last period, in EngineLogColumns order,
    // as Data.txt holds them. Empty before the first period and when log
    // fields are not captured.
    const std::vector<std::string>& logFields() const { return logFields_; }

private:
    class Protocol;
    void OnSend(const std::string& request);
    void OnLogLine();

    ExperimentState s_;
    DecisionEntry entry_;
    EngineCapture capture_;
    std::unique_ptr<Protocol> protocol_;
    BackToBackScheduler scheduler_;
    CycleDisplay display_;  // shows nothing
    std::unique_ptr<PeriodCycle> cycle_;
    ModelDecision decision_;
    std::string reply_;
    std::vector<std::string> logFields_;
};

}  // namespace wendrick
