// The runs of a data folder and their periods, read as every reader of a
// folder reads them (the export, the plot tool): one pass over the period log
// Data.txt, each period handed out with its run as soon as it is read.
//
// With a run ledger (Runs.txt) the runs are the ledger's: a run owns the
// period lines that begin between the log's sizes on its start and end lines
// (a run without an end line owns those up to the next run's start), found by
// walking the runs in step with the lines. Lines of no run are orphans. Lines
// from before the ledger began, and all lines of a folder without a ledger,
// are cut into runs by the lines themselves: a run begins where Trial does
// not increase, Subject or Version changes, or a header line stands between.
//
// A folder in use is read as one consistent snapshot: Data.txt's size is
// taken first, the ledger is read after it, and only the log up to that size
// is read. A ledger line written meanwhile names a size beyond it and is left
// for a later reading; the last run without an end line is in progress when
// a program holds the folder's lock, cut off otherwise.
//
// When the ledger's sizes do not fall on the log's line starts (Data.txt
// edited, replaced or emptied during the study) the reading starts again from
// the first line and cuts every run from the lines, with a warning.
//
// Memory grows with the runs, never with the periods: one line at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "recording/PeriodLogReader.h"
#include "recording/RunLedger.h"
#include "recording/TextLines.h"

namespace wendrick {

enum class RunState {
    Ended,       // the ledger has its end line
    CutOff,      // no end line: the program was killed, or the PC lost power
    InProgress,  // no end line yet: the program holding the folder is playing it
    Derived,     // cut from the lines: how it ended cannot be known
};

inline constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// Where a line of the ledger stands in its file (read again when needed, so
// that the runs of a big folder take little memory).
struct LedgerLineAt {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

struct FolderRun {
    std::string id;  // the ledger's RunId, or "derived:<folder>:<n>"
    bool derived = false;
    RunState state = RunState::Derived;
    // Read by an earlier folder (the same run id): its lines are passed over.
    bool alreadyRead = false;
    // Where it was found: the ledger's start line, or a derived run's first line.
    long line = 0;
    // The part of the log it owns, in bytes as written.
    std::uint64_t startBytes = 0, endBytes = kNoEnd;
    // The ledger's start and end line (see DataFolderReader::StartOf, EndOf);
    // none for a derived run, no end line when hasEnd is false.
    LedgerLineAt start, end;
    bool hasEnd = false;
    long loggedPeriods = 0;  // the periods the end line names
    // Filled while the lines are read: the periods read, and the total of
    // the last of them.
    long periods = 0;
    std::string subject, version;  // a derived run's; a ledger run's from its start line
    std::string lastTotal;
    // A derived run's clock, from its first and last lines (a ledger run has
    // its own on its lines, and none here: a big folder holds many runs).
    struct Clock {
        std::string firstDate, firstStartTime, lastDate, lastEndTime;
    };
    std::unique_ptr<Clock> clock;
};

// The rule that cuts runs from the lines alone: a run begins where Trial does
// not increase, Subject or Version changes, or a header line stands between.
class RunCutter {
public:
    // Whether `p` begins a run (the first period always does).
    bool NewRun(const PeriodLine& p);
    // A header line: the next period begins a run.
    void Header() { header_ = true; }

private:
    bool started_ = false, header_ = false;
    std::string subject_, version_;
    long lastTrial_ = 0;
};

struct DataFolderFiles {
    std::string folder;  // names the folder in derived run ids; where its lock is looked for
    std::string log;     // the period log, usually <folder>/Data.txt
    std::string ledger;  // the run ledger, usually <folder>/Runs.txt; empty: none
};

class DataFolderReader {
public:
    using Warn = std::function<void(const std::string&)>;
    // Whether a run id was read before (in another folder): such runs and
    // their lines are passed over.
    using AlreadyRead = std::function<bool(const std::string& runId)>;

    DataFolderReader(DataFolderFiles files, Warn warn, AlreadyRead alreadyRead = {});

    // Whether the periods' numbers are wanted, or only checked (see
    // PeriodLogReader::KeepNumbers). Wanted unless told before Open().
    void KeepNumbers(bool keep) { keepNumbers_ = keep; }

    // Opens the log (its size is the snapshot) and reads the ledger. False
    // when either is there but cannot be read, or is no regular file, or the
    // ledger is no ledger: error() names the file.
    bool Open();
    const std::string& error() const { return error_; }
    bool hasLedger() const { return hasLedger_; }
    // Every ledger run was read by an earlier folder: the folder is one read before.
    bool allAlreadyRead() const;
    std::uint64_t logBytes() const { return log_.size(); }
    // The host the ledger names (its first run's), empty without one.
    const std::string& host() const { return host_; }

    enum class Step {
        Period,     // `line` is a period, `run` its run (nullptr: an orphan line)
        Restarted,  // the ledger does not fit the log: reading starts again from the first line,
                    // every run cut from the lines; forget what this folder gave so far
        End,        // all read (or a read error: error())
    };
    Step Next(const PeriodLine*& line, FolderRun*& run);

    // A ledger run's start and end line, read again from the ledger; none
    // for a derived run, or when the line cannot be read again.
    std::optional<RunLedgerLine> StartOf(const FolderRun& run) const;
    std::optional<RunLedgerLine> EndOf(const FolderRun& run) const;
    // A field of a run's start or end line by the name the ledger's header
    // gives its column (a column a later build added, such as a run's
    // condition); none when the ledger has no such column, the line lacks
    // it, or the run is derived.
    std::optional<std::string> StartField(const FolderRun& run, std::string_view column) const;
    std::optional<std::string> EndField(const FolderRun& run, std::string_view column) const;

    // After Step::End: how the runs ended, in the order they began: the
    // derived runs (before the ledger began, or all without a ledger), then
    // the ledger's runs in its order. Runs already read, and ledger lines
    // written after the snapshot, are left out.
    std::vector<FolderRun*> Runs();
    // After Step::End: every run met, in the same order, with the runs that
    // Runs() leaves out (read by an earlier folder, or begun after the
    // snapshot: alreadyRead) among them, for joining rows by the order and
    // time of the runs.
    std::vector<const FolderRun*> AllRuns() const;

private:
    void BuildRuns(RunLedgerReader& reader);
    void StartDerived();
    FolderRun* DerivedRunOf(const PeriodLine& p);
    bool CheckBoundaries(std::uint64_t lineStart);
    std::optional<RunLedgerLine> LineAt(const LedgerLineAt& at) const;
    std::optional<std::string> FieldAt(const LedgerLineAt& at, std::string_view column) const;
    void Finish();
    void LineWarning(const std::string& text);

    DataFolderFiles files_;
    Warn warn_;
    AlreadyRead alreadyRead_;
    InputFile log_, ledger_;
    bool hasLog_ = false, hasLedger_ = false;
    bool deriveAll_ = false;  // no ledger, or one that does not fit the log
    bool keepNumbers_ = true;
    std::unique_ptr<PeriodLogReader> reader_;
    PeriodLine line_;
    std::string error_;
    std::string host_;
    std::vector<std::string> ledgerColumns_;

    std::deque<FolderRun> ledgerRuns_, derivedRuns_;
    std::unordered_map<std::string_view, std::size_t> byId_;  // while the ledger is read; keys view into the ids
    std::uint64_t ledgerBegins_ = kNoEnd;
    std::vector<std::uint64_t> boundaries_;  // every start and end, sorted
    std::size_t nextBoundary_ = 0;
    std::uint64_t lastLineStart_ = 0;
    std::size_t nextRun_ = 0;          // the first ledger run not yet begun
    std::vector<std::size_t> active_;  // ledger runs begun and not yet ended, by start
    FolderRun* derived_ = nullptr;     // the derived run the last period went to
    RunCutter cutter_;
    std::uint64_t writtenEnd_ = 0;  // where the log read so far ends, as written
    long lineWarnings_ = 0;
    long warnedUpTo_ = 0;  // lines told about already (a reading started again does not repeat them)
    bool finished_ = false;
};

}  // namespace wendrick
