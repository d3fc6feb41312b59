// The run ledger Runs.txt, beside the period log and written the same way
// (see LineAppender): a header line when the file is created (or found
// empty), then TAB-separated lines ending in CR LF, each appended in one
// write; the file is opened for each line and never rewritten. Every run
// leaves a start line and, unless the program was killed, an end line. Both
// carry the run's id, program, host, subject, version, date and time, and the
// size of the period log at that moment, so the period lines between the two
// sizes are exactly the lines of that run. The start line also carries the
// ten setup values in force and the build of the program (version and git
// description) and the run's condition, the end line the periods played and
// logged, the final total, how the run ended and whether the participant's
// answers were stored.
//
// New columns are only ever added at the end of the line. A reader takes a
// line written by an earlier build, which lacks the later columns, as having
// them empty, and passes over columns a later build added.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ExperimentState.h"
#include "recording/PeriodLog.h"
#include "recording/RunLedgerColumns.h"
#include "recording/TextLines.h"

namespace wendrick {

enum class RunEnding {
    Completed,         // the last period was logged
    Reset,             // SIMULATION RESET from the client
    Relogin,           // a new login replaced the run
    Quit,              // QUIT from the client
    WindowClosed,      // a close request on the task window passed the exit lock
    ExitLock,          // the exit key on the task screen passed the exit lock
    ClientLost,        // the model client driving the run disconnected
    SetupCheckFailed,  // the login's setup check refused the setup
    Signal,            // SIGINT or SIGTERM
};

// The word the ledger writes for an ending ("completed", "reset", ...).
const char* RunEndingText(RunEnding e);
std::optional<RunEnding> RunEndingFromText(const std::string& text);

// The ten setup keys, in the order the login reads them.
inline constexpr std::array<const char*, 10> kSetupKeys = {
    "MaxTrial",          "InitialAmountInTank",     "GoalLinePoisition",
    "InitialBackOrder",  "InitialForwardDischarge", "MaxNumberOfAScenarioType",
    "inFlowDelayValue",  "inFlowDelayLength",       "outFlowDelayValue",
    "outFlowDelayLength"};

// The setup values in force, as text, in the order of kSetupKeys. Amounts are
// taken in gallons: call this before the task window lays out its scale.
std::array<std::string, 10> SetupValuesInForce(const ExperimentState& s);

// What both lines of a run carry.
struct RunIdentity {
    std::string runId;
    std::string program;
    std::string host;
    std::string subject;
    std::string version;
};

struct RunLedgerLine {
    RunIdentity id;
    bool isStart = true;
    CalendarDate date;
    TimeOfDay time;
    std::uint64_t dataBytes = 0;        // size of the period log
    std::array<std::string, 10> setup;  // start line only
    long periods = 0;                   // end line only
    std::string totalBonus;             // end line only; empty when no run was played
    RunEnding ending = RunEnding::Completed;
    std::string build;      // start line only: BuildDescription() of the program
    std::string condition;  // start line only: the condition the plan gave the run; empty without one
    // End line only: the periods played (none when a line of an earlier
    // build does not say), whether the answers were stored ("yes", "no",
    // empty: none given). `periods` is the periods logged.
    std::optional<long> periodsPlayed;
    std::string answersStored;
};

std::string RunLedgerHeaderLine();
// The line without CR LF. TABs, CRs and LFs inside a field become blanks.
std::string RunLedgerText(const RunLedgerLine& line);

class RunLedger {
public:
    explicit RunLedger(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // Appends one line; a missing or empty file gets the header line first,
    // in the same write. Returns an error text naming the file on failure
    // (the file then holds what it held before), empty on success.
    std::string Append(const RunLedgerLine& line) const;

private:
    std::string path_;
};

// A random 128-bit id in 32 lower-case hex digits, from /dev/urandom (mixed
// with the clock, the process id and std::random_device should that fail).
std::string NewRunId();
// Size of a file in bytes; 0 when it does not exist.
std::uint64_t FileBytes(const std::string& path);

// One line of a ledger as read back, with its line number.
struct LedgerEntry {
    long lineNumber = 0;
    RunLedgerLine line;
};

struct LedgerContents {
    std::vector<LedgerEntry> entries;
    // Lines that could not be read ("Runs.txt line 4: ..."; they are
    // skipped), and a ledger that lacks its header line.
    std::vector<std::string> warnings;
    // Set when the text is not a run ledger at all (its first line is
    // neither the header nor a run's line), or could not be read.
    std::string error;
};

// Reads a ledger line by line; `name` names it in warnings and errors. A
// line is the header only when its fields are the column names. Lines of an
// earlier build (fewer columns) and of a later one (more) are read alike.
class RunLedgerReader {
public:
    RunLedgerReader(ByteSource& source, std::string name);
    // Reads only the ledger's tail, from `from` on (a big ledger read again
    // and again, as a monitor does): the line that `from` falls into is
    // passed over unless `from` is a line's start (or 0), and lines are not
    // numbered (0). The column names are taken from the header line at the
    // file's start.
    RunLedgerReader(InputFile& file, std::string name, std::uint64_t from);
    // The next line of a run, and its text as written (valid until the next
    // call); false at the end, on a read error, or when the text is not a
    // ledger (error()).
    bool Next(LedgerEntry& out, std::string_view& text);
    // Where the line Next() gave begins in the file, where the line after it
    // begins, and whether it has its line end (a line without one may still
    // be being written).
    std::uint64_t lineOffset() const { return lineOffset_; }
    std::uint64_t nextOffset() const { return nextOffset_; }
    bool lineEnded() const { return lineEnded_; }
    // The columns of the ledger as its header line names them (this build's
    // when it has none), and a field of the line Next() gave by its column's
    // name: a column a later build added can be read by a build that knows
    // its name. None when the ledger has no such column or the line lacks it
    // (a line of an earlier build).
    const std::vector<std::string>& columns() const { return columns_; }
    std::optional<std::string_view> Field(std::string_view column) const;
    // Lines passed over, and a missing header line, each naming its line
    // (at most kWarningsPerFile; then a count of the rest).
    const std::vector<std::string>& warnings() const { return warnings_; }
    const std::string& error() const { return error_; }

private:
    void Warn(std::string text);

    LineReader lines_;
    std::string name_;
    std::vector<std::string_view> fields_;
    std::vector<std::string> columns_;
    bool first_ = true;
    bool skipFirst_ = false;  // reading began inside a line
    std::uint64_t lineOffset_ = 0, nextOffset_ = 0;
    bool lineEnded_ = false;
    std::vector<std::string> warnings_;
    long unlisted_ = 0;
    std::string error_;
};

// One line of a ledger as written (without its line end); false when it is
// not the line of a run.
bool ParseRunLedgerLine(std::string_view text, RunLedgerLine& line);

// The column names of this build's ledger, in order.
const std::vector<std::string>& RunLedgerColumnNames();
// A field of a ledger line (as written, without its line end) by its
// column's name in `columns` (see RunLedgerReader::columns); none when there
// is no such column or the line lacks it.
std::optional<std::string_view> RunLedgerField(std::string_view text, const std::vector<std::string>& columns,
                                               std::string_view column);

// The whole ledger at once (small ledgers, tests).
LedgerContents ReadRunLedger(ByteSource& source, const std::string& name);
LedgerContents ReadRunLedger(std::istream& in, const std::string& name);

}  // namespace wendrick
