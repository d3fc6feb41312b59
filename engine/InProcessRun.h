// One run of the task inside the caller's process, for model fitting: the
// programs' login readers and setup checks, then their period function,
// called directly for each decision, with no window, socket, file, timer or
// scheduler. The state reports and period log fields the program would
// produce are made from a period's numbers only when they are read. Each
// object is independent of every other, so separate runs may be played on
// separate threads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ExperimentState.h"
#include "core/SetupFile.h"
#include "simulation/Period.h"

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

// A setup read by the login's rules and checked as the login checks it,
// together with the model's login name and run mode: read once, it starts any
// number of runs. Throws ConfigurationError (a key or value at fault, or a
// login word the program would refuse) or SetupRefused.
class EngineSetup {
public:
    explicit EngineSetup(const SetupFile& setup, std::string subject = "model", std::string version = "BATCH");
    int maxTrial() const { return start_.MaxTrial; }
    const std::string& subject() const { return start_.SubjectId; }
    const std::string& version() const { return start_.Version; }
    // The run's numbers before its first period: initial orders booked, the
    // scale laid out (drawing units).
    const ExperimentState& start() const { return start_; }

private:
    ExperimentState start_;
};

// Texts of a played period, as the program makes them: its state report
// (plain form) and its period log fields in EngineLogColumns order.
std::string StateTextOf(const Outcome& o);
// `run` gives the line's subject, run mode and goal band.
std::vector<std::string> LogFieldsOf(const Outcome& o, const ExperimentState& run);
// The bad-decision reply to a decision, written as a client writes it.
std::string RefusedDecisionText(const Decision& d);

class InProcessRun {
public:
    explicit InProcessRun(const EngineSetup& setup);

    // One model decision (DECISION UI ui UO uo EI ei EO eo).
    Verdict Step(double ui, double uo, double ei, double eo);
    Verdict Step(const Decision& d);

    bool done() const { return s_.CurrentTrial >= s_.MaxTrial; }
    int period() const { return s_.CurrentTrial; }
    int maxTrial() const { return s_.MaxTrial; }
    // The stock in gallons, unrounded, as the period log divides it.
    double amount() const { return s_.AmountInTank / s_.UnitScale; }
    double goal() const { return s_.GoalAmount / s_.UnitScale; }
    double bonus() const { return s_.CurrentBonus; }
    double total() const { return s_.TotalBonus; }
    const ExperimentState& state() const { return s_; }

    // The last period played (meaningful once period() > 0).
    const Outcome& last() const { return periods_[last_]; }
    // The last message the program would have sent (plain form): the initial
    // state after the login, then each period's state, "END_PROGRAM" after a
    // step past the end, the bad-decision reply after a refused decision.
    std::string reply() const;
    // The period log's fields of the last period; empty before the first.
    std::vector<std::string> logFields() const;

private:
    ExperimentState s_;
    // The last period played and room for the next: a refused decision
    // leaves the last one as it was.
    Outcome periods_[2];
    int last_ = 0;
    Verdict verdict_ = Verdict::Played;
    Decision lastDecision_;
};

}  // namespace wendrick
