/*
 * Turns the course of a run into ledger lines. Begin fixes the run's identity and resets the
 * counts, End reads those counts back, and both build on Line and go out through Write. The open
 * flag ties them together: it decides which id is handed out and lets a run be closed once.
 */
#include "app/RunRecord.h"

#include <QSysInfo>
#include <cstdio>
#include <utility>

#include "core/BuildVersion.h"
#include "core/NumberText.h"
#include "qtsupport/Toolkit.h"

namespace wendrick {

RunRecord::RunRecord(Edition edition, Prompter& prompter, std::function<bool()> clientLinked)
    : prompter_(prompter),
      clientLinked_(std::move(clientLinked)),
      program_(edition == Edition::Wendrick3 ? "wendrick3" : "wendrick4"),
      host_(QSysInfo::machineHostName().toStdString()) {}

void RunRecord::Begin(const ExperimentState& s, const std::string& periodLogPath, const std::string& ledgerPath,
                      bool modelDriven, const std::string& condition) {
    ledger_ = RunLedger(ledgerPath);
    periodLogPath_ = periodLogPath;
    // Must come before the open flag is set, since UpcomingRunId then returns the id already in
    // use. Clearing the pending id next makes the following run draw a fresh one.
    id_ = {UpcomingRunId(), program_, host_, s.SubjectId, s.Version};
    upcomingId_.clear();
    open_ = true;
    modelDriven_ = modelDriven;
    periods_ = 0;
    played_ = 0;
    RunLedgerLine line = Line(true);
    line.setup = SetupValuesInForce(s);
    line.build = BuildDescription();  // which build made the run's data
    line.condition = condition;
    Write(line);
}

// Repeated calls give the same id until Begin uses it up. The result refers to a member that Begin
// empties, so copy it to keep it.
const std::string& RunRecord::UpcomingRunId() {
    if (open_) return id_.runId;
    if (upcomingId_.empty()) upcomingId_ = NewRunId();
    return upcomingId_;
}

void RunRecord::End(const ExperimentState& s, RunEnding how, const std::string& answersStored) {
    if (!open_) return;
    // Closed before Write, whose message box could let another ending in.
    open_ = false;
    RunLedgerLine line = Line(false);
    // With 5 periods played and 2 not logged, the line carries 3 and 5.
    line.periods = periods_;
    line.periodsPlayed = played_;
    line.answersStored = answersStored;
    line.totalBonus = how == RunEnding::SetupCheckFailed ? std::string() : FormatGeneral(s.TotalBonus);
    line.ending = how;
    Write(line);
}

void RunRecord::Refused(const ExperimentState& s, const std::string& periodLogPath, const std::string& ledgerPath,
                        const std::string& condition) {
    Begin(s, periodLogPath, ledgerPath, false, condition);
    End(s, RunEnding::SetupCheckFailed);
}

RunLedgerLine RunRecord::Line(bool isStart) const {
    RunLedgerLine line;
    line.id = id_;
    line.isStart = isStart;
    // Date and time from one reading of the clock, so a line written at
    // midnight cannot pair one day's date with the next day's time.
    const LocalTime now = LocalNow();
    line.date = now.date;
    line.time = now.time;
    line.dataBytes = FileBytes(periodLogPath_);
    return line;
}

void RunRecord::Write(const RunLedgerLine& line) {
    // As with the period log: say so and go on; the run is not disturbed.
    const std::string err = ledger_.Append(line);
    if (err.empty()) return;
    // An empty clientLinked_ would throw if called, hence the test first.
    if (modelDriven_ || (clientLinked_ && clientLinked_())) {
        std::fprintf(stderr, "Runs.txt: %s\n", err.c_str());
        std::fflush(stderr);
        return;
    }
    prompter_.tell(err, "Runs.txt", Icon::Warning);
}

}  // namespace wendrick
