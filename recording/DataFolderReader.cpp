/*
 * Reads a data folder's period log and assigns each period to its run. Open pairs the ledger's
 * start and end lines into runs that own byte ranges of the log; Next then hands out the periods
 * one by one, finding the owner by the line's offset. Where no ledger covers a line, RunCutter
 * cuts the runs from the lines themselves. If the ledger proves not to fit the log, Next returns
 * Restarted and begins again at the first line with derived runs only. Finish settles the runs'
 * states, so they are final once Next has returned End.
 */
#include "recording/DataFolderReader.h"

#include <algorithm>

#include "recording/DataFolderLock.h"

namespace wendrick {

// Cuts where the subject or version changes, after a header line, or where the trial number fails
// to rise: trials 1, 2, 3, 1 make two runs, and so do 1, 2, 2. It compares with the period before
// and remembers this one, so it must see each derived period once, in log order.
bool RunCutter::NewRun(const PeriodLine& p) {
    const std::string_view subject = p.field(PeriodLogColumn::Subject);
    const std::string_view version = p.field(PeriodLogColumn::Version);
    const bool fresh = !started_ || header_ || subject != subject_ || version != version_ || p.trial <= lastTrial_;
    if (fresh) {
        subject_.assign(subject);
        version_.assign(version);
    }
    started_ = true;
    header_ = false;
    lastTrial_ = p.trial;
    return fresh;
}

DataFolderReader::DataFolderReader(DataFolderFiles files, Warn warn, AlreadyRead alreadyRead)
    : files_(std::move(files)), warn_(std::move(warn)), alreadyRead_(std::move(alreadyRead)) {}

// Returns false, with error_ set, only for a refused file or a ledger that cannot be read through.
// A missing log gives a warning and true, and Next then ends at once; a missing ledger means that
// the runs are derived.
bool DataFolderReader::Open() {
    // The log's size first: it is the snapshot. Ledger lines written after
    // it name larger sizes.
    std::string why;
    switch (log_.Open(files_.log, why)) {
        case InputFile::Opened::Yes:
            hasLog_ = true;
            break;
        case InputFile::Opened::Missing:
            warn_(files_.log + ": missing; the folder has no periods");
            break;
        case InputFile::Opened::Refused:
            error_ = why;
            return false;
    }
    if (!files_.ledger.empty()) {
        switch (ledger_.Open(files_.ledger, why)) {
            case InputFile::Opened::Yes: {
                RunLedgerReader reader(ledger_, files_.ledger);
                BuildRuns(reader);
                ledgerColumns_ = reader.columns();
                // Checked only now because the reader's error is known once BuildRuns has read to
                // the end.
                if (!reader.error().empty()) {
                    error_ = reader.error();
                    return false;
                }
                hasLedger_ = true;
                break;
            }
            case InputFile::Opened::Missing:
                break;
            case InputFile::Opened::Refused:
                error_ = why;
                return false;
        }
    }
    // BuildRuns may have set deriveAll_ already, although the ledger was read; that decision has
    // to stand.
    deriveAll_ = deriveAll_ || !hasLedger_;
    if (hasLog_) {
        reader_ = std::make_unique<PeriodLogReader>(log_, files_.log);
        reader_->KeepNumbers(keepNumbers_);
    }
    return true;
}

// Pairs the ledger's lines by run id in one pass, then gives each run the range of log bytes from
// startBytes up to, but not including, endBytes. Lines that cannot be paired are warned about and
// skipped.
void DataFolderReader::BuildRuns(RunLedgerReader& reader) {
    LedgerEntry e;
    std::string_view text;
    std::size_t warned = 0;
    std::uint64_t most = 0;
    long fallsAt = 0;
    std::uint64_t fellFrom = 0, fellTo = 0;
    const auto passWarnings = [&] {
        // The reader's list of warnings keeps growing; `warned` marks how far it has been passed
        // on, so that none is repeated. The call after the loop picks up those of the last read.
        for (; warned < reader.warnings().size(); ++warned) warn_(reader.warnings()[warned]);
    };
    while (reader.Next(e, text)) {
        passWarnings();
        const RunLedgerLine& l = e.line;
        const std::string where = files_.ledger + " line " + std::to_string(e.lineNumber);
        // The log only grows while it is appended to, so its size must not fall from one ledger
        // line to the next. Sizes 500, 900, 300 give a fall from 900 to 300 at the third line;
        // only the first fall is reported.
        if (l.dataBytes < most && fallsAt == 0) {
            fallsAt = e.lineNumber;
            fellFrom = most;
            fellTo = l.dataBytes;
        }
        most = std::max(most, l.dataBytes);
        const auto found = byId_.find(l.id.runId);
        if (l.isStart) {
            if (found != byId_.end()) {
                warn_(where + ": run " + l.id.runId + " started a second time; line skipped");
                continue;
            }
            FolderRun& r = ledgerRuns_.emplace_back();
            r.id = l.id.runId;
            // Stays cut off unless an end line for this id follows.
            r.state = RunState::CutOff;
            r.line = e.lineNumber;
            r.startBytes = l.dataBytes;
            // Only the place of the ledger line is kept; StartOf and StartField read it again when
            // asked.
            r.start = {reader.lineOffset(), static_cast<std::uint32_t>(text.size())};
            r.subject = l.id.subject;
            r.version = l.id.version;
            if (ledgerRuns_.size() == 1) host_ = l.id.host;
            // The key is a view of the id inside the run itself, so the run must stay where it is
            // for as long as byId_ is in use.
            byId_.emplace(std::string_view(r.id), ledgerRuns_.size() - 1);
            continue;
        }
        if (found == byId_.end()) {
            warn_(where + ": end of run " + l.id.runId + " without a start line; line skipped");
            continue;
        }
        FolderRun& r = ledgerRuns_[found->second];
        if (r.hasEnd) {
            warn_(where + ": run " + r.id + " ended a second time; line skipped");
            continue;
        }
        r.hasEnd = true;
        r.end = {reader.lineOffset(), static_cast<std::uint32_t>(text.size())};
        // The ledger's own count, which Finish compares with the periods found in the log.
        r.loggedPeriods = l.periods;
        r.endBytes = l.dataBytes;
        r.state = RunState::Ended;
    }
    passWarnings();
    if (fallsAt != 0) {
        // The log was emptied or replaced: the earlier sizes name another file.
        warn_(files_.ledger + " line " + std::to_string(fallsAt) + ": DataBytes falls from " +
              std::to_string(fellFrom) + " to " + std::to_string(fellTo) + " (" + files_.log +
              " was emptied or replaced during the study); the runs are cut from its lines instead");
        deriveAll_ = true;
        ledgerRuns_.clear();
        byId_.clear();
        return;
    }
    // A run without an end line owns the lines up to the next run's start.
    for (std::size_t i = 0; i < ledgerRuns_.size(); ++i) {
        FolderRun& r = ledgerRuns_[i];
        // If run A starts at 100 without an end line and B starts at 900, A owns 100 up to 900.
        // Only the last run can be left with kNoEnd, which reaches to the end of the log.
        if (!r.hasEnd) r.endBytes = i + 1 < ledgerRuns_.size() ? ledgerRuns_[i + 1].startBytes : kNoEnd;
        if (alreadyRead_) r.alreadyRead = alreadyRead_(r.id);
        boundaries_.push_back(r.startBytes);
        if (r.endBytes != kNoEnd) boundaries_.push_back(r.endBytes);
    }
    // The swap also releases the map's memory, which clear() need not do.
    decltype(byId_)().swap(byId_);  // the ids were needed to pair the lines only
    // Sorted and without duplicates, so that CheckBoundaries can walk them with one index as the
    // log is read.
    std::sort(boundaries_.begin(), boundaries_.end());
    boundaries_.erase(std::unique(boundaries_.begin(), boundaries_.end()), boundaries_.end());
    // Periods before this offset were logged before the ledger's first run, so Next derives their
    // runs.
    if (!ledgerRuns_.empty()) ledgerBegins_ = ledgerRuns_.front().startBytes;
}

// Reads a ledger line again from its stored place. A length of 0 means that no line was stored;
// that, a failed read and a line that does not parse all give nullopt.
std::optional<RunLedgerLine> DataFolderReader::LineAt(const LedgerLineAt& at) const {
    std::string text;
    RunLedgerLine l;
    if (at.length == 0 || !ledger_.ReadAt(at.offset, at.length, text) || !ParseRunLedgerLine(text, l))
        return std::nullopt;
    return l;
}

std::optional<RunLedgerLine> DataFolderReader::StartOf(const FolderRun& run) const {
    if (run.derived) return std::nullopt;
    return LineAt(run.start);
}

std::optional<RunLedgerLine> DataFolderReader::EndOf(const FolderRun& run) const {
    if (run.derived || !run.hasEnd) return std::nullopt;
    return LineAt(run.end);
}

// Looks the column up by name in the ledger's own columns. The field is a view into the local
// text, so a copy is returned.
std::optional<std::string> DataFolderReader::FieldAt(const LedgerLineAt& at, std::string_view column) const {
    std::string text;
    if (at.length == 0 || !ledger_.ReadAt(at.offset, at.length, text)) return std::nullopt;
    const std::optional<std::string_view> field = RunLedgerField(text, ledgerColumns_, column);
    if (!field) return std::nullopt;
    return std::string(*field);
}

std::optional<std::string> DataFolderReader::StartField(const FolderRun& run, std::string_view column) const {
    if (run.derived) return std::nullopt;
    return FieldAt(run.start, column);
}

std::optional<std::string> DataFolderReader::EndField(const FolderRun& run, std::string_view column) const {
    if (run.derived || !run.hasEnd) return std::nullopt;
    return FieldAt(run.end, column);
}

// all_of is true of an empty list, but a folder without ledger runs has nothing to show that it
// was read before.
bool DataFolderReader::allAlreadyRead() const {
    if (ledgerRuns_.empty()) return false;
    return std::all_of(ledgerRuns_.begin(), ledgerRuns_.end(), [](const FolderRun& r) { return r.alreadyRead; });
}

void DataFolderReader::LineWarning(const std::string& text) {
    // Counts beyond the limit too, so that Finish can say how many were not listed.
    if (++lineWarnings_ <= kWarningsPerFile) warn_(text);
}

// The ledger's sizes lie on line starts: none falls inside the line read
// before the one that begins at `lineStart`.
bool DataFolderReader::CheckBoundaries(std::uint64_t lineStart) {
    // With lines starting at 0, 120 and 250, a size of 120 is passed when the line at 250 comes
    // up, since the line before began exactly there. A size of 130 lies inside that line and fails
    // the check.
    while (nextBoundary_ < boundaries_.size() && boundaries_[nextBoundary_] < lineStart) {
        if (boundaries_[nextBoundary_] > lastLineStart_) return false;
        ++nextBoundary_;
    }
    return true;
}

// Throws the first pass away and starts the log again without the ledger's runs. Runs handed out
// before are destroyed here, so a caller that gets Restarted must drop its pointers and counts. It
// happens at most once, because deriveAll_ switches off the checks that lead here. warnedUpTo_ and
// lineWarnings_ are kept on purpose, so that the second pass does not repeat the warnings of the
// first.
void DataFolderReader::StartDerived() {
    warn_(files_.ledger + ": its byte counts do not fall on the lines of " + files_.log +
          " (the file was edited or replaced?); the runs are cut from the lines instead");
    deriveAll_ = true;
    ledgerRuns_.clear();
    byId_.clear();
    derivedRuns_.clear();
    derived_ = nullptr;
    cutter_ = RunCutter();
    boundaries_.clear();
    nextBoundary_ = 0;
    nextRun_ = 0;
    active_.clear();
    lastLineStart_ = 0;
    writtenEnd_ = 0;
    log_.Seek(0);
    reader_ = std::make_unique<PeriodLogReader>(log_, files_.log);
    reader_->KeepNumbers(keepNumbers_);
}

// Returns the derived run the period belongs to, opening a new one at a cut, and adds the period
// to it.
FolderRun* DataFolderReader::DerivedRunOf(const PeriodLine& p) {
    using C = PeriodLogColumn;
    // NewRun stands first so that it is called for every period; it has to remember each one.
    if (cutter_.NewRun(p) || !derived_) {
        FolderRun& r = derivedRuns_.emplace_back();
        // Numbered from 1 within the folder: the second run of folder "a" is "derived:a:2".
        r.id = "derived:" + files_.folder + ":" + std::to_string(derivedRuns_.size());
        r.derived = true;
        r.state = RunState::Derived;
        r.line = p.line.number;
        r.startBytes = p.line.writtenOffset;
        r.subject.assign(p.field(C::Subject));
        r.version.assign(p.field(C::Version));
        r.clock = std::make_unique<FolderRun::Clock>();
        r.clock->firstDate.assign(p.field(C::Date));
        r.clock->firstStartTime.assign(p.field(C::StartTime));
        derived_ = &r;
    }
    FolderRun& r = *derived_;
    ++r.periods;
    // Overwritten with each period, so the last one's values remain; the first date and start time
    // are set only when the run is opened.
    r.clock->lastDate.assign(p.field(C::Date));
    r.clock->lastEndTime.assign(p.field(C::EndTime));
    r.lastTotal.assign(p.field(C::TotalBonus));
    return &r;
}

// Hands out the next period. With Period, `line` points to line_, which the next call overwrites,
// and `run` is null if no recorded run owns the line. With End and Restarted both are null; End
// also follows a read error, so error_ tells whether the log was read through.
DataFolderReader::Step DataFolderReader::Next(const PeriodLine*& line, FolderRun*& run) {
    line = nullptr;
    run = nullptr;
    if (finished_) return Step::End;
    if (!reader_) {
        Finish();
        return Step::End;
    }
    for (;;) {
        if (!reader_->Next(line_)) {
            if (!reader_->error().empty()) error_ = reader_->error();
            // The sizes after the last line start must not fall inside it either.
            if (error_.empty() && !deriveAll_ && !CheckBoundaries(writtenEnd_)) {
                StartDerived();
                return Step::Restarted;
            }
            Finish();
            return Step::End;
        }
        const TextLine& t = line_.line;
        if (!deriveAll_ && !CheckBoundaries(t.writtenOffset)) {
            StartDerived();
            return Step::Restarted;
        }
        // Moved on only after the check above, which needs the start of the line before.
        lastLineStart_ = t.writtenOffset;
        writtenEnd_ = t.writtenEnd();
        switch (line_.kind) {
            case PeriodLineKind::Empty:
                continue;
            case PeriodLineKind::Header:
                cutter_.Header();
                continue;
            case PeriodLineKind::Unreadable:
                // After a restart the same lines come by again; only those beyond the last one
                // warned about are reported.
                if (t.number > warnedUpTo_) LineWarning(line_.warning);
                warnedUpTo_ = std::max(warnedUpTo_, t.number);
                continue;
            case PeriodLineKind::Period:
                break;
        }
        const std::uint64_t at = t.writtenOffset;
        if (deriveAll_ || at < ledgerBegins_) {
            // A copy of a folder read before holds the same lines before its ledger.
            if (!deriveAll_ && !ledgerRuns_.empty() && ledgerRuns_.front().alreadyRead) continue;
            line = &line_;
            run = DerivedRunOf(line_);
            return Step::Period;
        }
        while (nextRun_ < ledgerRuns_.size() && ledgerRuns_[nextRun_].startBytes <= at) active_.push_back(nextRun_++);
        // active_ holds the runs whose range contains this offset, in order of their start. A run
        // without periods, say from 500 to 500, enters and leaves at the same line.
        active_.erase(std::remove_if(active_.begin(), active_.end(),
                                     [&](std::size_t i) { return ledgerRuns_[i].endBytes <= at; }),
                      active_.end());
        if (active_.empty()) {
            if (t.number > warnedUpTo_)
                LineWarning(files_.log + " line " + std::to_string(t.number) + ": belongs to no recorded run");
            warnedUpTo_ = std::max(warnedUpTo_, t.number);
            line = &line_;
            return Step::Period;
        }
        // Where ranges overlap, the run started last owns the line: with A from 0 to 900 and B
        // from 300 to 600, a period at 400 goes to B and one at 700 to A.
        FolderRun& owner = ledgerRuns_[active_.back()];
        if (owner.alreadyRead) continue;
        // A run's first period is the subject's own, or the sizes do not
        // name these lines.
        if (owner.periods == 0 && line_.field(PeriodLogColumn::Subject) != owner.subject) {
            StartDerived();
            return Step::Restarted;
        }
        ++owner.periods;
        owner.lastTotal.assign(line_.field(PeriodLogColumn::TotalBonus));
        line = &line_;
        run = &owner;
        return Step::Period;
    }
}

// Closes the reading once: sums up the warnings, then settles each ledger run's state against the
// bytes and periods actually read. Derived runs have no ledger record to be compared with.
void DataFolderReader::Finish() {
    if (finished_) return;
    finished_ = true;
    // Taken before the reader, which holds these counts, is released.
    const long lfLines = reader_ ? reader_->lines().lfLines() : 0;
    const long crLines = reader_ ? reader_->lines().crLines() : 0;
    reader_.reset();
    if (lineWarnings_ > kWarningsPerFile)
        warn_(files_.log + ": " + std::to_string(lineWarnings_ - kWarningsPerFile) +
              " more warnings about this file not listed");
    if (hasLedger_ && !deriveAll_ && (lfLines > 0 || crLines > 0))
        warn_(files_.log + ": " + std::to_string(lfLines) + " lines end in LF alone and " + std::to_string(crLines) +
              " in CR alone, not in CR LF as written (a converted copy?); the ledger's byte counts are taken as "
              "the lines were written");
    if (deriveAll_) return;
    const bool live = !files_.folder.empty() && DataFolderInUse(files_.folder);
    for (FolderRun& r : ledgerRuns_) {
        if (r.alreadyRead) continue;
        const std::string where = files_.ledger + " line " + std::to_string(r.line) + ": run " + r.id;
        if (live && r.startBytes > writtenEnd_) {
            // Begun after the snapshot: the next reading has it.
            r.alreadyRead = true;
            continue;
        }
        // The end was recorded after the snapshot, so only part of the periods was read. If the
        // lines read end at 5000 while the folder is in use, a run from 4000 to 5600 is in
        // progress, and one that starts at 5200 was put off above.
        if (r.state == RunState::Ended && live && r.endBytes > writtenEnd_) r.state = RunState::InProgress;
        // Only the last run can still be going on; an earlier one without an end line had its
        // range closed by the next start and stays cut off.
        if (r.state == RunState::CutOff && r.endBytes == kNoEnd && live) r.state = RunState::InProgress;
        if (r.state == RunState::InProgress) {
            warn_(where + " of subject \"" + r.subject + "\" is in progress (a program is using the folder); " +
                  std::to_string(r.periods) + " periods so far");
        } else if (r.state == RunState::CutOff) {
            warn_(where + " of subject \"" + r.subject + "\" has no end record (the program was cut off)");
        } else if (r.loggedPeriods != r.periods) {
            warn_(where + " logged " + std::to_string(r.loggedPeriods) + " periods, " + files_.log + " holds " +
                  std::to_string(r.periods) + " of them");
        }
    }
}

// The derived runs come first, as they lie before the ledger's first run or replace the ledger's
// runs altogether. The pointers lead into this object and do not outlive it.
std::vector<FolderRun*> DataFolderReader::Runs() {
    std::vector<FolderRun*> runs;
    for (FolderRun& r : derivedRuns_) runs.push_back(&r);
    for (FolderRun& r : ledgerRuns_)
        if (!r.alreadyRead) runs.push_back(&r);
    return runs;
}

// Unlike Runs(), includes the ledger runs marked as already read.
std::vector<const FolderRun*> DataFolderReader::AllRuns() const {
    std::vector<const FolderRun*> runs;
    for (const FolderRun& r : derivedRuns_) runs.push_back(&r);
    for (const FolderRun& r : ledgerRuns_) runs.push_back(&r);
    return runs;
}

}  // namespace wendrick
