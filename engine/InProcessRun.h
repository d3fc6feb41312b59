// One run of the task inside the caller's process, for model fitting: the
// programs' login readers and setup check, their period cycle on a
// back-to-back scheduler with no display, and the state reports and period
// log fields the program would produce for the same decisions. No window, no
// socket, no file; each object is independent of every other, so separate
// runs may be played on separate threads.
#pragma once

#include <cstdint>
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

// The numbers of one period's state report and log line, taken at the
// moments the program sends and writes them. Their texts are made on demand
// by the program's own builders, so a caller that wants only numbers pays
// for no text.
struct PeriodRecord {
    // The state report.
    PeriodReport report;
    // The rest of the log line.
    std::string subject, version;
    double goalAmount = 0, amountInTank = 0, unitScale = 1;  // drawing units
    double currentBonus = 0, totalBonus = 0;
    double userInflow = 0, userOutflow = 0, envInflow = 0, envOutflow = 0;
    double backOrder = 0, totalBackOrder = 0, forwardDischarge = 0, totalForwardDischarge = 0;
    double goalLowerBound = 0, goalUpperBound = 0;
    std::int16_t inFlowTPAfter = 0, outFlowTPAfter = 0;

    int trial() const { return report.trial; }
    // The stock in gallons, unrounded, as the log divides it.
    double amount() const { return amountInTank / unitScale; }
    // "STATE TIME ..." as the program sends it (plain form).
    std::string StateText() const;
    // The period log's fields in EngineLogColumns order, as Data.txt holds them.
    std::vector<std::string> LogFields() const;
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
    // keepRecords false: no period record is taken (a batch that reads only
    // the state's numbers); reply() then holds only the initial state.
    explicit InProcessRun(const EngineSetup& setup, bool keepRecords = true);
    ~InProcessRun();
    InProcessRun(const InProcessRun&) = delete;
    InProcessRun& operator=(const InProcessRun&) = delete;

    // What became of a decision.
    enum class Outcome {
        Played,    // its period was played to its end
        AfterEnd,  // the run had ended: the program answers "END_PROGRAM", nothing changes
        Refused,   // its numbers would carry the stock or a total past a double: the
                   // program answers with the bad-decision reply, nothing changes
    };
    // One model decision (DECISION UI ui UO uo EI ei EO eo).
    Outcome Step(double ui, double uo, double ei, double eo);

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

    // The record of the last period played (meaningful once period() > 0).
    const PeriodRecord& record() const { return record_; }
    // The last message the program would have sent (plain form): the initial
    // state after the login, then each period's state, "END_PROGRAM" after a
    // step past the end, the bad-decision reply after a refused decision.
    std::string reply() const;
    // The period log's fields of the last period; empty before the first.
    std::vector<std::string> logFields() const;

private:
    void OnLogLine();
    // The decision as a client writes it, numbers in their shortest form.
    std::string DecisionText() const;

    ExperimentState s_;
    DecisionEntry entry_;
    bool keepRecords_;
    BackToBackScheduler scheduler_;
    CycleDisplay display_;  // shows nothing
    std::unique_ptr<PeriodCycle> cycle_;
    ModelDecision decision_;
    std::string initialState_;
    PeriodRecord record_;
    Outcome last_ = Outcome::Played;
};

}  // namespace wendrick
