#include "tools/export/Export.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/LoginName.h"
#include "recording/DataFolderReader.h"
#include "recording/PeriodLog.h"
#include "recording/PeriodLogReader.h"
#include "recording/RunLedger.h"
#include "recording/RunLedgerColumns.h"
#include "recording/UnstoredAnswers.h"
#include "tools/export/RunJoin.h"

namespace fs = std::filesystem;

namespace wendrick {

namespace {

using K = CellKind;

bool NeedsApostrophe(std::string_view text, CellKind kind) {
    if (text.empty()) return false;
    const char c = text[0];
    if (c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r') return false;
    return kind == K::Text || !IsLogNumber(text);
}

// The bytes that make a cell more than a plain copy: 8-bit bytes (UTF-8 or
// not), and what RFC 4180 quotes.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : {',', '"', '\r', '\n'}) t[c] = true;
    return t;
}();

// One cell onto `out`: made safe for a spreadsheet unless `raw`, converted
// to UTF-8 when it is not, quoted when it must be.
void AppendCell(std::string& out, std::string_view text, CellKind kind, bool raw) {
    const bool apostrophe = !raw && NeedsApostrophe(text, kind);
    bool plain = true;
    for (const char ch : text) {
        if (kSpecial[static_cast<unsigned char>(ch)]) {
            plain = false;
            break;
        }
    }
    if (plain) {
        if (apostrophe) out += '\'';
        out.append(text);
        return;
    }
    std::string utf8;
    if (!IsUtf8(text)) {
        AppendAsUtf8(utf8, text);
        text = utf8;
    }
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quote) out += '"';
    if (apostrophe) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    if (quote) out += '"';
}

// The 22 fields of a period line onto `out`, comma-separated. A line as the
// programs write it needs no quoting, no conversion and no apostrophe: it
// is copied with its TABs made commas.
void AppendLogFields(std::string& out, const PeriodLine& p, const std::array<CellKind, kPeriodLogColumns>& kinds,
                     bool raw) {
    const std::string_view text = p.line.text;
    bool plain = true;
    for (const char ch : text) {
        if (kSpecial[static_cast<unsigned char>(ch)]) {
            plain = false;
            break;
        }
    }
    for (std::size_t i = 0; plain && !raw && i < kinds.size(); ++i) plain = !NeedsApostrophe(p.fields[i], kinds[i]);
    if (plain) {
        const std::size_t at = out.size();
        out.append(text);
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\t', ',');
        return;
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i) out += ',';
        AppendCell(out, p.fields[i], kinds[i], raw);
    }
}

// A CSV file written under a temporary name in its folder and put in place
// by PutInPlace(); Discard() removes it.
class CsvOut {
public:
    CsvOut(std::string folder, std::string name, bool raw) : path_((fs::path(folder) / name).string()), raw_(raw) {
        // A new file of our own: never one that is there already, nor one a
        // link points to.
        for (int k = 0; fd_ < 0 && k < 100; ++k) {
            temp_ =
                (fs::path(folder) / ("." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(k) + ".tmp"))
                    .string();
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            Fail("cannot be created");
            committed_ = true;  // nothing of ours to remove
        }
        buffer_.reserve(kFlushAt + 4096);
    }
    ~CsvOut() { Discard(); }
    CsvOut(const CsvOut&) = delete;
    CsvOut& operator=(const CsvOut&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    void Cell(std::string_view text, CellKind kind) {
        if (!rowStart_) buffer_ += ',';
        rowStart_ = false;
        AppendCell(buffer_, text, kind, raw_);
    }
    // Cells already made (a run's leading and trailing cells), with their commas.
    void Made(std::string_view cells) {
        if (!rowStart_) buffer_ += ',';
        rowStart_ = false;
        buffer_ += cells;
    }
    void LogFields(const PeriodLine& p, const std::array<CellKind, kPeriodLogColumns>& kinds) {
        if (!rowStart_) buffer_ += ',';
        rowStart_ = false;
        AppendLogFields(buffer_, p, kinds, raw_);
    }
    void Number(long n) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, n);
        Cell(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)), K::Number);
    }
    void Row(std::initializer_list<std::pair<std::string_view, CellKind>> cells) {
        lastRow_.clear();
        for (const auto& [text, kind] : cells) {
            Cell(text, kind);
            lastRow_.push_back(text);
        }
        EndRow();
    }
    // The cells of the last Row(), as given (views of the caller's texts).
    const std::vector<std::string_view>& lastRow() const { return lastRow_; }
    void EndRow() {
        buffer_ += "\r\n";
        rowStart_ = true;
        if (buffer_.size() >= kFlushAt) Flush();
    }
    // Where the file stands, and a return to an earlier point.
    std::uint64_t position() const { return written_ + buffer_.size(); }
    void RollBack(std::uint64_t to) {
        if (to >= written_) {
            buffer_.resize(static_cast<std::size_t>(to - written_));
            return;
        }
        buffer_.clear();
        if (ok() &&
            (::ftruncate(fd_, static_cast<off_t>(to)) != 0 || ::lseek(fd_, static_cast<off_t>(to), SEEK_SET) < 0))
            Fail("cannot be cut back");
        written_ = to;
    }
    // Writes out what is left and closes the temporary file.
    bool Close() {
        Flush();
        if (fd_ >= 0 && ::close(fd_) != 0) Fail("cannot be written");
        fd_ = -1;
        return ok();
    }
    // Whether the file can be put in place: nothing but a file stands there.
    bool CanReplace() {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error_ = path_ + ": is a folder";
            return false;
        }
        return true;
    }
    bool PutInPlace() {
        if (ok() && ::rename(temp_.c_str(), path_.c_str()) != 0)
            error_ = path_ + ": cannot be put in place: " + std::strerror(errno);
        if (ok()) committed_ = true;
        return ok();
    }
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!committed_) ::unlink(temp_.c_str());
        committed_ = true;
    }

private:
    static constexpr std::size_t kFlushAt = 1 << 20;

    void Flush() {
        std::size_t done = 0;
        while (ok() && done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                Fail("cannot be written");
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        written_ += done;
        buffer_.clear();
    }
    void Fail(const char* what) {
        if (ok()) error_ = temp_ + " (for " + path_ + "): " + what + ": " + std::strerror(errno);
    }

    std::string path_, temp_;
    bool raw_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t written_ = 0;
    bool rowStart_ = true;
    bool committed_ = false;
    std::string error_;
    std::vector<std::string_view> lastRow_;
};

std::string ColumnText(sqlite3_stmt* st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.15g", sqlite3_column_double(st, i));
        return buf;
    }
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Reads the two tables of a results database, opened read-only. Returns an
// error text naming the file, empty on success; what was read before an
// error is kept.
std::string ReadResultsDatabase(const std::string& path, std::vector<SubjectRow>& demographics,
                                std::vector<AnswerRow>& answers) {
    // SQLite would wait for ever on a FIFO: only a regular file is opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + ": cannot be read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file; refused";
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return path + ": cannot be opened: " + why;
    }
    // A session writing a row holds the lock only for that row.
    sqlite3_busy_timeout(db, 5000);
    std::string error;
    const auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        if (!error.empty()) return;
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            row(stmt);
            rc = SQLITE_OK;
        }
        if (rc != SQLITE_DONE) error = path + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    };
    query("SELECT rowid, Subject, Age, Gender, Major, Date, Time FROM datSubject ORDER BY rowid", [&](sqlite3_stmt* s) {
        demographics.push_back({static_cast<long>(sqlite3_column_int64(s, 0)), ColumnText(s, 1), ColumnText(s, 2),
                                ColumnText(s, 3), ColumnText(s, 4), ColumnText(s, 5), ColumnText(s, 6)});
    });
    query("SELECT rowid, Subject, Version, QuestionNumber, QuestionAnswer FROM datQuestionnaire ORDER BY rowid",
          [&](sqlite3_stmt* s) {
              answers.push_back({static_cast<long>(sqlite3_column_int64(s, 0)), ColumnText(s, 1), ColumnText(s, 2),
                                 ColumnText(s, 3), ColumnText(s, 4)});
          });
    sqlite3_close(db);
    return error;
}

// A run as the join of the database's rows sees it: its subject, version
// and start, and whether it ended where the questionnaire is shown.
RunToJoin ToJoin(const DataFolderReader& reader, const FolderRun& run) {
    RunToJoin j{run.subject, run.version, std::nullopt, run.derived};
    if (run.clock) j.start = Moment(run.clock->firstDate, run.clock->firstStartTime);
    if (const std::optional<RunLedgerLine> start = reader.StartOf(run))
        j.start = Moment(FormatDate(start->date), FormatTime(start->time));
    // An end line that says how many periods were played also says whether
    // the run was given answers (AnswersStored empty: none), so a run that
    // asked none does not take a later run's questionnaire.
    if (const std::optional<RunLedgerLine> end = reader.EndOf(run))
        j.mayHaveAnswers = (end->ending == RunEnding::Completed || end->ending == RunEnding::ClientLost) &&
                           (!end->periodsPlayed || !end->answersStored.empty());
    return j;
}

// Where a run was found, for a warning about its subject: the folder and the
// host by number, the file by kind.
struct Place {
    std::uint32_t folder = 0, host = 0;
    bool derived = false;
    long line = 0;
};

// Where a subject name was used: counted, the first few places kept.
struct SubjectUse {
    long runs = 0;
    Place first;
    std::vector<Place> more;  // only for a name used again
};
constexpr std::size_t kPlacesListed = 20;

// The run ids read so far, each with the folder it came from. An id of 32
// hex digits (every id the programs make) is kept as its 16 bytes.
class RunsRead {
public:
    void Add(const std::string& id, std::uint32_t folder) {
        Key k;
        if (AsKey(id, k))
            hex_.emplace(k, folder);
        else
            other_.emplace(id, folder);
    }
    std::optional<std::uint32_t> Find(const std::string& id) const {
        Key k;
        if (AsKey(id, k)) {
            const auto it = hex_.find(k);
            if (it != hex_.end()) return it->second;
        } else if (const auto it = other_.find(id); it != other_.end()) {
            return it->second;
        }
        return std::nullopt;
    }

private:
    struct Key {
        std::uint64_t high = 0, low = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return k.high ^ (k.low * 0x9E3779B97F4A7C15ULL); }
    };
    static bool AsKey(const std::string& id, Key& k) {
        if (id.size() != 32) return false;
        for (std::size_t i = 0; i < 32; ++i) {
            const char c = id[i];
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0) return false;
            std::uint64_t& half = i < 16 ? k.high : k.low;
            half = (half << 4) | static_cast<std::uint64_t>(v);
        }
        return true;
    }
    std::unordered_map<Key, std::uint32_t, KeyHash> hex_;
    std::unordered_map<std::string, std::uint32_t> other_;
};

constexpr const char* kRunsColumns[] = {"RunId",      "Derived",   "Folder",        "Program",     "Host",
                                        "Subject",    "Version",   "StartDate",     "StartTime",   "EndDate",
                                        "EndTime",    "MaxTrial",  "PeriodsPlayed", "Completed",   "Ending",
                                        "FinalTotal", "Payment",   "Age",           "Gender",      "Major",
                                        "Build",      "Condition", "PeriodsLogged", "LostPeriods", "AnswersStored"};

class Exporter {
public:
    Exporter(const std::string& outDir, const ExportOptions& options,
             const std::function<void(const std::string&)>& warn)
        : raw_(options.raw),
          sink_(options.sink),
          warnSink_(warn),
          periods_(outDir, "periods.csv", raw_),
          runs_(outDir, "runs.csv", raw_),
          answers_(outDir, "questionnaire.csv", raw_) {}

    bool Begin(const std::string& outDir) {
        for (CsvOut* f : {&periods_, &runs_, &answers_}) {
            if (!f->ok()) {
                report_.errors.push_back(outDir + ": the CSV files cannot be written there: " + f->error());
                return false;
            }
        }
        for (const char* c : {"Folder", "Host", "RunId", "Derived", "Line"}) periods_.Cell(c, K::Text);
        for (const std::string_view c : kPeriodLogColumnNames) periods_.Cell(c, K::Text);
        for (const char* k : kSetupKeys) periods_.Cell(k, K::Text);
        periods_.Cell(kConditionColumn, K::Text);
        periods_.EndRow();
        for (const char* c : kRunsColumns) runs_.Cell(c, K::Text);
        runs_.EndRow();
        answers_.Row({{"Folder", K::Text},
                      {"Host", K::Text},
                      {"RunId", K::Text},
                      {"Subject", K::Text},
                      {"Version", K::Text},
                      {"QuestionNumber", K::Text},
                      {"QuestionAnswer", K::Text}});
        return true;
    }

    void Folder(const std::string& name);

    // Nothing was written: the temporary files go.
    ExportReport Abandon() {
        for (CsvOut* f : {&periods_, &runs_, &answers_}) f->Discard();
        if (sink_) sink_->Discard();
        return report_;
    }

    ExportReport Finish(const std::string& outDir) {
        for (const auto& [subject, use] : subjects_) {
            if (use.runs < 2) continue;
            std::string text = "subject \"" + subject + "\" is used by " + std::to_string(use.runs) + " runs:";
            const auto place = [&](const Place& p) {
                const std::string& host = hosts_[p.host];
                text += " " + folders_[p.folder] + (p.derived ? "/Data.txt" : "/Runs.txt") + " line " +
                        std::to_string(p.line) + (host.empty() ? "" : " (host " + host + ")") + ";";
            };
            place(use.first);
            for (const Place& p : use.more) place(p);
            text.pop_back();
            const long listed = 1 + static_cast<long>(use.more.size());
            if (use.runs > listed) text += "; and " + std::to_string(use.runs - listed) + " more";
            Warn(text);
        }
        // All three in full, or none in place: each is written out and
        // closed, and nothing stands in the way of any, before the first is
        // renamed into place.
        bool ok = true;
        std::string sinkError;
        for (CsvOut* f : {&periods_, &runs_, &answers_}) ok = f->Close() && ok;
        if (sink_) ok = ok && sink_->Write(outDir, sinkError);
        for (CsvOut* f : {&periods_, &runs_, &answers_}) ok = ok && f->CanReplace();
        for (CsvOut* f : {&periods_, &runs_, &answers_}) ok = ok && f->PutInPlace();
        if (sink_) ok = ok && sink_->PutInPlace(sinkError);
        report_.written = ok;
        if (!ok) {
            std::string why = sinkError;
            for (CsvOut* f : {&periods_, &runs_, &answers_})
                if (!f->ok()) why = f->error();
            for (CsvOut* f : {&periods_, &runs_, &answers_}) f->Discard();
            if (sink_) sink_->Discard();
            report_.errors.push_back(outDir +
                                     ": the CSV files could not be written (the files there are as they were): " + why);
        }
        return report_;
    }

private:
    void Warn(const std::string& text) {
        ++report_.warnings;
        warnSink_(text);
        if (sink_) sink_->Warning(text);
    }
    // The cells of a period row before the log's fields (folder, host, run,
    // derived) and after them (the run's setup), made once per run.
    void RunCells(const DataFolderReader& reader, const std::string& folder, const std::string& folderHost,
                  const FolderRun* run);
    void RunRow(const DataFolderReader& reader, const std::string& folder, const std::string& folderHost,
                const FolderRun& run, const SubjectRow* d);

    bool raw_;
    ExportSink* sink_;
    const std::function<void(const std::string&)>& warnSink_;
    CsvOut periods_, runs_, answers_;
    ExportReport report_;
    // Folders read, by device and inode, with the name they were given.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> foldersRead_;
    // The folders read and the hosts met, by number.
    std::vector<std::string> folders_, hosts_;
    std::unordered_map<std::string, std::uint32_t> hostNumbers_;
    RunsRead runsRead_;
    std::map<std::string, SubjectUse> subjects_;
    // The cells made for the current run of period rows.
    const FolderRun* cellsRun_ = nullptr;
    bool cellsMade_ = false;
    std::string lead_, setup_;
};

void Exporter::RunCells(const DataFolderReader& reader, const std::string& folder, const std::string& folderHost,
                        const FolderRun* run) {
    if (cellsMade_ && run == cellsRun_) return;
    cellsMade_ = true;
    cellsRun_ = run;
    std::optional<RunLedgerLine> start;
    if (run) start = reader.StartOf(*run);
    lead_.clear();
    AppendCell(lead_, folder, K::Text, raw_);
    lead_ += ',';
    AppendCell(lead_, start ? start->id.host : folderHost, K::Text, raw_);
    lead_ += ',';
    if (run) AppendCell(lead_, run->id, K::Text, raw_);
    lead_ += ',';
    if (run) lead_ += run->derived ? "yes" : "no";
    setup_.clear();
    for (std::size_t i = 0; i < kSetupKeys.size(); ++i) {
        if (i) setup_ += ',';
        if (start) AppendCell(setup_, start->setup[i], K::Number, raw_);
    }
    // The run's condition, when the folder's plan gave it one.
    setup_ += ',';
    if (start) AppendCell(setup_, start->condition, K::Text, raw_);
}

void Exporter::RunRow(const DataFolderReader& reader, const std::string& folder, const std::string& folderHost,
                      const FolderRun& run, const SubjectRow* d) {
    const std::optional<RunLedgerLine> start = reader.StartOf(run);
    const std::optional<RunLedgerLine> end = run.state == RunState::Ended ? reader.EndOf(run) : std::nullopt;
    std::string program, host = folderHost, startDate, startTime, endDate, endTime, maxTrial, build, condition;
    if (run.clock) {
        startDate = run.clock->firstDate;
        startTime = run.clock->firstStartTime;
        endDate = run.clock->lastDate;
        endTime = run.clock->lastEndTime;
    }
    if (start) {
        program = start->id.program;
        host = start->id.host;
        startDate = FormatDate(start->date);
        startTime = FormatTime(start->time);
        endDate.clear();
        endTime.clear();
        maxTrial = start->setup[0];
        build = start->build;
        condition = start->condition;
    }
    std::string completed, ending, total = run.lastTotal;
    if (end) {
        endDate = FormatDate(end->date);
        endTime = FormatTime(end->time);
        ending = RunEndingText(end->ending);
        total = end->totalBonus;
    }
    if (!run.derived) {
        completed = end && end->ending == RunEnding::Completed ? "yes" : "no";
        if (run.state == RunState::InProgress) ending = "in-progress";
    }
    // Played: as the end line says; a ledger of the first builds names the
    // periods the program logged, and no fewer were played. Lost: played,
    // but not in Data.txt (a full disk, a file size limit, lines removed).
    long played = run.periods;
    std::string lost;
    if (end) {
        played = end->periodsPlayed ? *end->periodsPlayed : std::max(end->periods, run.periods);
        lost = std::to_string(std::max(0L, played - run.periods));
        const std::string where = folder + "/Runs.txt line " + std::to_string(run.line) + ": run " + run.id +
                                  " (subject \"" + run.subject + "\")";
        if (end->periodsPlayed && *end->periodsPlayed > end->periods)
            Warn(where + ": " + std::to_string(*end->periodsPlayed - end->periods) + " of its " +
                 std::to_string(*end->periodsPlayed) +
                 " periods played could not be written to Data.txt (LostPeriods in runs.csv)");
        if (end->answersStored == "no")
            Warn(where + ": answers the results database could not store are in " + folder + "/" +
                 kUnstoredAnswersFileName + " (AnswersStored no in runs.csv)");
    }
    const std::string periods = std::to_string(played);
    const std::string logged = std::to_string(run.periods);
    const std::string answersStored = end ? end->answersStored : std::string();
    const std::string payment = PaymentInCents(total);
    runs_.Row({{run.id, K::Text},
               {run.derived ? "yes" : "no", K::Text},
               {folder, K::Text},
               {program, K::Text},
               {host, K::Text},
               {run.subject, K::Text},
               {run.version, K::Text},
               {startDate, K::Text},
               {startTime, K::Text},
               {endDate, K::Text},
               {endTime, K::Text},
               {maxTrial, K::Number},
               {periods, K::Number},
               {completed, K::Text},
               {ending, K::Text},
               {total, K::Number},
               {payment, K::Number},
               {d ? std::string_view(d->age) : std::string_view(), K::Number},
               {d ? std::string_view(d->gender) : std::string_view(), K::Text},
               {d ? std::string_view(d->major) : std::string_view(), K::Text},
               {build, K::Text},
               {condition, K::Text},
               {logged, K::Number},
               {lost, K::Number},
               {answersStored, K::Text}});
    if (sink_) {
        // The row's cells view this function's texts, alive until it returns.
        std::vector<std::pair<std::string_view, std::string_view>> named;
        for (std::size_t i = 0; i < runs_.lastRow().size() && i < std::size(kRunsColumns); ++i)
            named.emplace_back(kRunsColumns[i], runs_.lastRow()[i]);
        sink_->Run(run, named);
    }
    ++report_.runs;
    if (!run.subject.empty()) {
        SubjectUse& use = subjects_[run.subject];
        if (use.runs++ < static_cast<long>(kPlacesListed)) {
            const auto [it, added] = hostNumbers_.emplace(host, static_cast<std::uint32_t>(hosts_.size()));
            if (added) hosts_.push_back(host);
            const Place p{static_cast<std::uint32_t>(folders_.size() - 1), it->second, run.derived, run.line};
            if (use.runs == 1)
                use.first = p;
            else
                use.more.push_back(p);
        }
    }
}

void Exporter::Folder(const std::string& name) {
    const fs::path dir(name);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report_.errors.push_back(name + ": not a folder that can be read");
        return;
    }
    if (::access(name.c_str(), R_OK | X_OK) != 0) {
        report_.errors.push_back(name + ": cannot be read: " + std::strerror(errno));
        return;
    }
    const auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    if (const auto seen = foldersRead_.find(key); seen != foldersRead_.end()) {
        Warn(name + ": the same folder as " + seen->second + "; read once");
        return;
    }
    foldersRead_.emplace(key, name);

    folders_.push_back(name);
    long alreadyRead = 0;
    std::string readFrom;
    DataFolderReader reader(
        {name, (dir / "Data.txt").string(), (dir / "Runs.txt").string()}, [this](const std::string& w) { Warn(w); },
        [&](const std::string& id) {
            const std::optional<std::uint32_t> from = runsRead_.Find(id);
            if (!from) return false;
            if (alreadyRead++ == 0) readFrom = folders_[*from];
            return true;
        });
    reader.KeepNumbers(sink_ != nullptr);  // written as they stand; a report wants them
    if (!reader.Open()) {
        report_.errors.push_back(reader.error());
        return;
    }
    if (reader.allAlreadyRead()) {
        Warn(name + ": holds the same runs as " + readFrom + " (the same run ids), read already; read once");
        return;
    }
    if (alreadyRead > 0)
        Warn(name + ": " + std::to_string(alreadyRead) + " of its runs were read already from " + readFrom +
             " (the same run ids); they are read once");

    std::vector<SubjectRow> demographics;
    std::vector<AnswerRow> answers;
    const std::string dbPath = (dir / "Lorvane.mdb").string();
    struct stat dbStat {};
    if (::lstat(dbPath.c_str(), &dbStat) == 0) {
        const std::string err = ReadResultsDatabase(dbPath, demographics, answers);
        if (!err.empty())
            Warn(err + "; the folder's periods and runs are exported without " +
                 (demographics.empty() && answers.empty() ? "its demographics and answers"
                                                          : "the rest of its demographics and answers"));
    }

    static constexpr std::array<CellKind, kPeriodLogColumns> kLogKinds = [] {
        std::array<CellKind, kPeriodLogColumns> kinds{};
        kinds.fill(K::Number);
        for (PeriodLogColumn c : {PeriodLogColumn::Subject, PeriodLogColumn::Version, PeriodLogColumn::Date,
                                  PeriodLogColumn::StartTime, PeriodLogColumn::EndTime})
            kinds[ColumnIndex(c)] = K::Text;
        return kinds;
    }();
    const std::string folderHost = reader.host();
    const std::uint64_t mark = periods_.position();
    const long periodsBefore = report_.periods;
    cellsMade_ = false;
    if (sink_) sink_->BeginFolder(name, reader);
    for (;;) {
        const PeriodLine* p = nullptr;
        FolderRun* run = nullptr;
        const DataFolderReader::Step step = reader.Next(p, run);
        if (step == DataFolderReader::Step::End) break;
        if (step == DataFolderReader::Step::Restarted) {
            // The runs are cut from the lines now: the rows so far go.
            periods_.RollBack(mark);
            report_.periods = periodsBefore;
            cellsMade_ = false;
            if (sink_) sink_->ForgetFolder();
            continue;
        }
        RunCells(reader, name, folderHost, run);
        periods_.Made(lead_);
        periods_.Number(p->line.number);
        periods_.LogFields(*p, kLogKinds);
        periods_.Made(setup_);
        periods_.EndRow();
        ++report_.periods;
        if (sink_) sink_->Period(*p, run);
    }
    if (!reader.error().empty()) {
        periods_.RollBack(mark);
        report_.periods = periodsBefore;
        if (sink_) sink_->ForgetFolder();
        report_.errors.push_back(reader.error() + "; the folder is left out");
        return;
    }

    // The database's rows go to their runs: every run met takes part, also
    // those read from an earlier folder, whose rows are then passed over.
    const std::vector<const FolderRun*> all = reader.AllRuns();
    std::vector<RunToJoin> toJoin;
    toJoin.reserve(all.size());
    for (const FolderRun* run : all) toJoin.push_back(ToJoin(reader, *run));
    const JoinedRows joined =
        JoinRowsToRuns(toJoin, demographics, answers, dbPath, [this](const std::string& w) { Warn(w); });
    std::unordered_map<const FolderRun*, const SubjectRow*> demographicsOf;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (joined.subjectRowOfRun[i]) demographicsOf.emplace(all[i], &demographics[*joined.subjectRowOfRun[i]]);
    for (const FolderRun* run : reader.Runs()) {
        const auto d = demographicsOf.find(run);
        RunRow(reader, name, folderHost, *run, d != demographicsOf.end() ? d->second : nullptr);
        if (!run->derived) runsRead_.Add(run->id, static_cast<std::uint32_t>(folders_.size() - 1));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const AnswerRow& a = answers[i];
        const FolderRun* run = joined.runOfAnswer[i] ? all[*joined.runOfAnswer[i]] : nullptr;
        if (run && run->alreadyRead) continue;
        const std::string runId = run ? run->id : std::string();
        answers_.Row({{name, K::Text},
                      {folderHost, K::Text},
                      {runId, K::Text},
                      {a.subject, K::Text},
                      {a.version, K::Text},
                      {a.number, K::Number},
                      {a.text, K::Text}});
        ++report_.answers;
        if (sink_) sink_->Answer(runId, a.subject, a.version);
    }
}

}  // namespace

std::string CsvField(const std::string& text) {
    std::string out;
    AppendCell(out, text, K::Text, true);
    return out;
}

std::string SpreadsheetSafe(const std::string& cell, CellKind kind) {
    return NeedsApostrophe(cell, kind) ? "'" + cell : cell;
}

std::string PaymentInCents(const std::string& total) {
    double v = 0;
    const char* first = total.data();
    const char* last = first + total.size();
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (total.empty() || ec != std::errc() || ptr != last || !std::isfinite(v)) return {};
    // Totals are sums of 0.05; the small nudge keeps 5.345 from falling to 5.34
    // through its binary form.
    const double cents = std::round(v * 100.0 + (v < 0 ? -1e-7 : 1e-7));
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f", cents / 100.0);
    return buf;
}

ExportReport ExportFolders(const std::vector<std::string>& folders, const std::string& outDir,
                           const ExportOptions& options, const std::function<void(const std::string&)>& warn) {
    std::error_code ec;
    fs::create_directories(outDir, ec);
    Exporter exporter(outDir, options, warn);
    if (!exporter.Begin(outDir)) return exporter.Abandon();
    for (const std::string& name : folders) exporter.Folder(name);
    return exporter.Finish(outDir);
}

}  // namespace wendrick
