// The ledger entries of one program's runs: a start line when a run begins,
// an end line when it ends, with the periods it logged in between. A run
// ends once; later endings of the same run change nothing. The ledger is
// written at a run's start and end only, never during a period.
#pragma once

#include <functional>
#include <string>

#include "core/Edition.h"
#include "core/ExperimentState.h"
#include "core/Prompter.h"
#include "recording/RunLedger.h"

namespace wendrick {

// A ledger line that cannot be written is reported and the run goes on: in a
// message box for a participant's run, as one line on standard error while a
// model client is logged in for the run or linked at the moment (a login that
// replaces a participant's run), so that no box holds up a model client.
class RunRecord {
public:
    // `clientLinked`: whether a model client is linked now.
    RunRecord(Edition edition, Prompter& prompter, std::function<bool()> clientLinked = {});

    // A run begins; `periodLogPath` is its period log, `ledgerPath` the
    // ledger beside it. `modelDriven`: a model client logged in for it.
    // `condition`: the one the folder's plan gave it, or empty.
    void Begin(const ExperimentState& s, const std::string& periodLogPath, const std::string& ledgerPath,
               bool modelDriven, const std::string& condition = {});
    // A period of the run was played; `logged`: its line was written.
    void PeriodPlayed(bool logged) {
        ++played_;
        if (logged) ++periods_;
    }
    // The run ends (nothing happens when no run is open). `answersStored`:
    // "yes", "no" (some are in the file of unstored answers) or empty (the
    // run asked for none).
    void End(const ExperimentState& s, RunEnding how, const std::string& answersStored = {});
    // The id of the run that begins next (or is open): answers given before
    // the run begins (the demographics) can be kept under it.
    const std::string& UpcomingRunId();
    // A new login: the next run gets an id of its own.
    void ForgetUpcomingRunId() {
        if (!open_) upcomingId_.clear();
    }
    // A run refused at the setup check: its start and end at once.
    void Refused(const ExperimentState& s, const std::string& periodLogPath, const std::string& ledgerPath,
                 const std::string& condition = {});

    bool open() const { return open_; }

private:
    RunLedgerLine Line(bool isStart) const;
    void Write(const RunLedgerLine& line);

    Prompter& prompter_;
    std::function<bool()> clientLinked_;
    std::string program_;
    std::string host_;
    RunLedger ledger_{std::string()};
    std::string periodLogPath_;
    RunIdentity id_;
    bool open_ = false;
    bool modelDriven_ = false;
    long periods_ = 0;  // played and logged
    long played_ = 0;
    std::string upcomingId_;
};

}  // namespace wendrick
