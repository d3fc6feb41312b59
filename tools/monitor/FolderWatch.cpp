#include "tools/monitor/FolderWatch.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "recording/DataFolderLock.h"
#include "recording/PeriodLogReader.h"
#include "recording/RunLedger.h"
#include "recording/RunLedgerColumns.h"

namespace wendrick {

namespace {

long WholeNumber(std::string_view text, long otherwise = 0) {
    long v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() ? v : otherwise;
}

std::optional<double> ModifiedAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::uint64_t LineBytes(const TextLine& t) {
    return t.text.size() + (t.end == LineEnd::CrLf ? 2 : t.end == LineEnd::None ? 0 : 1);
}

}  // namespace

LockSeen SeeFolderLock(const std::string& folder) {
    if (DataFolderInUse(folder)) return LockSeen::Held;
    // Locks taken on another computer do not show in this one's table.
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return LockSeen::Unknown;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs and the like)
        case 0x01021997:  // 9P
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
            return LockSeen::Unknown;
        default:
            break;
    }
    return ::access("/proc/locks", R_OK) == 0 ? LockSeen::Free : LockSeen::Unknown;
}

FolderWatch::FolderWatch(std::string folder) : folder_(std::move(folder)) { status_.folder = folder_; }

const FolderStatus& FolderWatch::Refresh() {
    status_.bytesRead = 0;
    status_.error.clear();
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        status_.error = folder_ + ": not a folder that can be read";
        status_.state = FolderState::Unreadable;
        return status_;
    }
    const std::string logPath = folder_ + "/Data.txt", ledgerPath = folder_ + "/Runs.txt";
    // The log's size first, as every reader of a folder takes it: ledger
    // lines written after it name sizes beyond it and wait for the next reading.
    InputFile log, ledger;
    std::string why;
    const InputFile::Opened logOpened = log.Open(logPath, why);
    if (logOpened == InputFile::Opened::Refused) status_.error = why;
    const InputFile::Opened ledgerOpened = ledger.Open(ledgerPath, why);
    if (ledgerOpened == InputFile::Opened::Refused) status_.error = why;
    if (!status_.error.empty()) {
        status_.state = FolderState::Unreadable;
        return status_;
    }
    status_.lock = SeeFolderLock(folder_);
    const std::optional<double> logAt = ModifiedAt(logPath), ledgerAt = ModifiedAt(ledgerPath);
    status_.lastWrite = logAt && ledgerAt ? std::max(*logAt, *ledgerAt) : logAt ? logAt : ledgerAt;

    status_.withLedger = ledgerOpened == InputFile::Opened::Yes;
    if (status_.withLedger) {
        ReadLedger(ledger);
    } else if (ledgerMark_.seen) {
        // The ledger went away: start again from what is there.
        ledgerMark_ = FileMark();
        run_ = LastRun();
        logMark_ = FileMark();
    }
    if (logOpened == InputFile::Opened::Yes)
        ReadLog(log);
    else
        ResetLog(0, false);
    status_.totalBytesRead += status_.bytesRead;
    Settle();
    return status_;
}

bool FolderWatch::HasStartLine(InputFile& ledger, std::uint64_t from) {
    RunLedgerReader reader(ledger, folder_ + "/Runs.txt", from);
    status_.bytesRead += ledger.size() - from;
    LedgerEntry e;
    std::string_view text;
    while (reader.Next(e, text))
        if (e.line.isStart) return true;
    return false;
}

void FolderWatch::ReadLedger(InputFile& ledger) {
    std::uint64_t from = ledgerMark_.read;
    if (!ledgerMark_.seen || ledger.device() != ledgerMark_.device || ledger.inode() != ledgerMark_.inode ||
        ledger.size() < ledgerMark_.read) {
        // A new or replaced ledger: only the last run matters, and its start
        // line is among the last lines. Further back only when the tail holds none.
        ledgerMark_ = {ledger.device(), ledger.inode(), 0, true};
        run_ = LastRun();
        runChanged_ = true;
        status_.earlierCutOff = 0;
        from = 0;
        for (std::uint64_t window = kTailBytes; window < ledger.size(); window *= 4) {
            if (HasStartLine(ledger, ledger.size() - window)) {
                from = ledger.size() - window;
                break;
            }
        }
    }
    if (from >= ledger.size()) return;
    ledger.Seek(0);
    RunLedgerReader reader(ledger, folder_ + "/Runs.txt", from);
    status_.bytesRead += ledger.size() - from;
    LedgerEntry e;
    std::string_view text;
    while (reader.Next(e, text)) {
        if (!reader.lineEnded()) break;  // still being written: the next reading takes it
        ledgerMark_.read = reader.nextOffset();
        const RunLedgerLine& l = e.line;
        if (l.isStart) {
            if (run_.present && !run_.ended) ++status_.earlierCutOff;
            run_ = LastRun();
            run_.present = true;
            run_.id = l.id.runId;
            run_.startBytes = l.dataBytes;
            run_.maxTrial = WholeNumber(l.setup[0]);
            runChanged_ = true;
            status_.program = l.id.program;
            status_.host = l.id.host;
            status_.subject = l.id.subject;
            status_.version = l.id.version;
            status_.condition = std::string(reader.Field(kConditionColumn).value_or(""));
            status_.ending.clear();
        } else if (run_.present && l.id.runId == run_.id && !run_.ended) {
            run_.ended = true;
            run_.endBytes = l.dataBytes;
            run_.endPeriods = l.periods;
            if (const std::optional<std::string_view> played = reader.Field(kPeriodsPlayedColumn))
                if (!played->empty()) run_.periodsPlayed = WholeNumber(*played);
            status_.ending = RunEndingText(l.ending);
        }
    }
    if (!reader.error().empty()) {
        status_.error = reader.error();
        ledgerMark_ = FileMark();  // read afresh once it can be read
    }
}

void FolderWatch::ResetLog(std::uint64_t from, bool tail) {
    logMark_.read = from;
    linesOfRun_ = lastTrial_ = gaps_ = 0;
    status_.orphanLines = 0;
    skipFirstLine_ = tail && from > 0;
    sawRunStart_ = !skipFirstLine_;
    cutter_ = RunCutter();
}

void FolderWatch::ReadLog(InputFile& log) {
    const bool replaced = !logMark_.seen || log.device() != logMark_.device || log.inode() != logMark_.inode ||
                          log.size() < logMark_.read;
    if (status_.withLedger) {
        if (!run_.present) return;
        if (replaced || runChanged_) ResetLog(run_.startBytes, false);
    } else if (replaced) {
        // Without a ledger the runs are cut from the lines: the log's tail
        // holds the last run's latest periods.
        ResetLog(log.size() > kTailBytes ? log.size() - kTailBytes : 0, true);
    }
    runChanged_ = false;
    logMark_.seen = true;
    logMark_.device = log.device();
    logMark_.inode = log.inode();
    // The ledger names more of the log than there is (a log emptied or
    // replaced meanwhile): nothing of the run to read.
    if (logMark_.read >= log.size()) return;
    // From the byte before a line that may be cut: only what precedes the
    // next line start is passed over.
    const std::uint64_t from = skipFirstLine_ ? logMark_.read - 1 : logMark_.read;
    if (!log.Seek(from)) return;
    status_.bytesRead += log.size() - from;
    PeriodLogReader reader(log, folder_ + "/Data.txt", from, 0);
    PeriodLine p;
    while (reader.Next(p)) {
        if (p.line.end == LineEnd::None) break;  // still being written
        logMark_.read = p.line.offset + LineBytes(p.line);
        if (skipFirstLine_) {
            skipFirstLine_ = false;
            continue;
        }
        if (p.kind == PeriodLineKind::Header) cutter_.Header();
        if (p.kind != PeriodLineKind::Period) continue;
        if (status_.withLedger) {
            if (run_.ended && p.line.writtenOffset >= run_.endBytes) {
                ++status_.orphanLines;
                continue;
            }
            CountPeriod(p.trial);
            continue;
        }
        if (cutter_.NewRun(p)) {
            if (linesOfRun_ > 0) sawRunStart_ = true;
            linesOfRun_ = lastTrial_ = gaps_ = 0;
            status_.subject.assign(p.field(PeriodLogColumn::Subject));
            status_.version.assign(p.field(PeriodLogColumn::Version));
        }
        CountPeriod(p.trial);
    }
}

void FolderWatch::CountPeriod(long trial) {
    // Periods missing before the first line seen are lost only when the
    // run's start was seen.
    const bool first = linesOfRun_ == 0;
    ++linesOfRun_;
    if (trial > lastTrial_ + 1 && (!first || sawRunStart_)) gaps_ += trial - lastTrial_ - 1;
    lastTrial_ = std::max(lastTrial_, trial);
}

void FolderWatch::Settle() {
    if (!status_.error.empty()) {
        status_.state = FolderState::Unreadable;
        return;
    }
    status_.period = lastTrial_;
    status_.maxTrial = run_.maxTrial;
    const bool begun = status_.withLedger ? run_.present : linesOfRun_ > 0;
    if (!begun) {
        status_.state = FolderState::NoRuns;
        status_.lostPeriods = 0;
        if (!status_.withLedger) status_.subject.clear();
        return;
    }
    const bool held = status_.lock == LockSeen::Held;
    if (!status_.withLedger) {
        // How a run of the lines alone ended cannot be known.
        status_.state = status_.lock == LockSeen::Free ? FolderState::Ended : FolderState::InRun;
        status_.lostPeriods = gaps_;
        return;
    }
    if (!run_.ended) {
        status_.state = status_.lock == LockSeen::Free ? FolderState::CutOff : FolderState::InRun;
        status_.lostPeriods = gaps_;
        return;
    }
    status_.state = held ? FolderState::Idle : FolderState::Ended;
    // Played: as the end line says when it says so; a completed run played
    // them all; otherwise at least the last period logged.
    long played = std::max(lastTrial_, run_.endPeriods);
    if (run_.periodsPlayed)
        played = *run_.periodsPlayed;
    else if (status_.ending == RunEndingText(RunEnding::Completed))
        played = std::max(played, run_.maxTrial);
    status_.lostPeriods = std::max(0L, played - linesOfRun_);
}

}  // namespace wendrick
