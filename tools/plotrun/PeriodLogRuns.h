// The runs of a period log (Data.txt: a header line, then one TAB-separated
// line of 22 columns per finished period, over all runs) as the plot tool
// draws them, read with the folder reader of recording/: with the run ledger
// Runs.txt beside the log its runs are the ledger's (lines of no recorded run
// are not drawn), without one they are cut from the lines.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "recording/PeriodLogReader.h"

namespace wendrick {

// The columns of one period that a plot needs.
struct LoggedPeriod {
    long trial = 0;
    double currentBonus = 0;
    double totalBonus = 0;
    double userInflow = 0, userOutflow = 0, envInflow = 0, envOutflow = 0;
    double amount = 0;
    double goal = 0;
    // The band widths below and above the goal (see PeriodLine).
    double bandBelow = 0, bandAbove = 0;
    // Where the line stands: its number and the byte offset of its start, as written.
    long lineNumber = 0;
    std::uint64_t offset = 0;
};

LoggedPeriod LoggedPeriodOf(const PeriodLine& line);

struct LoggedRun {
    std::string subject;
    std::string version;
    int number = 0;  // 1, 2, ... for the runs of the same subject, in file order
    std::vector<LoggedPeriod> periods;
};

struct PeriodLogRuns {
    std::vector<LoggedRun> runs;
    // Lines that could not be read ("Data.txt line 7: ..."); they are skipped.
    std::vector<std::string> warnings;
    // Set when the text is not a period log at all.
    std::string error;
};

// Cuts a log held in a stream into runs by its lines alone: a new run starts
// where Trial does not increase or Subject or Version changes. A header line
// is optional (a log deleted during a run goes on without one); a header line
// in the middle also ends a run. `name` names the log in warnings and errors.
PeriodLogRuns ReadPeriodLogRuns(std::istream& in, const std::string& name);

// Reads the log at `logPath` and its ledger (`ledgerPath`, empty for none)
// one run at a time: `take` gets each run once its last period was read, and
// holds no more than that run. `restart` is called when the ledger turned out
// not to fit the log and the reading began again with runs cut from the
// lines (forget the runs taken so far). Warnings go to `warn`. Returns an
// error text naming the file, empty on success.
std::string ForEachLoggedRun(const std::string& logPath, const std::string& ledgerPath,
                             const std::function<void(const std::string&)>& warn,
                             const std::function<void(const LoggedRun&)>& take, const std::function<void()>& restart);

// A file name for the plot of `run` that is safe on any file system: the
// subject's letters, digits, '-' and '_' (others become '_', at most 64),
// then "_run" and the run's number, then ".png".
std::string PlotFileName(const LoggedRun& run);

}  // namespace wendrick
