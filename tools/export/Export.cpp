#include "tools/export/Export.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"
#include "tools/plotrun/PeriodLogRuns.h"

namespace fs = std::filesystem;

namespace wendrick {

namespace {

struct Run {
    std::string id;
    bool derived = false;
    std::string folder, program, host, subject, version;
    std::string startDate, startTime, endDate, endTime;
    std::string maxTrial;
    bool hasEnd = false;
    std::string ending;
    std::string total;  // the end line's final total, else the last period's
    long loggedPeriods = 0;
    std::array<std::string, 10> setup;
    std::string where;  // the file and line that opened the run
    std::uint64_t startBytes = 0, endBytes = std::numeric_limits<std::uint64_t>::max();
    std::vector<const LoggedPeriod*> periods;
};

struct Demographics {
    std::string subject, age, gender, major, date;
};

struct Answer {
    std::string subject, version, number, text;
};

struct Folder {
    std::string name;
    std::string host;  // the host the ledger names, if there is one
    PeriodLogRuns log;
    std::vector<std::unique_ptr<Run>> runs;
    std::vector<const LoggedPeriod*> orphans;  // period lines of no recorded run
    std::vector<Demographics> demographics;
    std::vector<Answer> answers;
};

bool ValidUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (more < 0 || i + static_cast<std::size_t>(more) >= s.size()) return false;
        for (int k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) >> 6) != 2) return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

std::string Utf8(const std::string& s) {
    if (ValidUtf8(s)) return s;
    std::string out;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class CsvFile {
public:
    explicit CsvFile(const std::string& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}
    bool ok() const { return static_cast<bool>(out_); }
    void Row(const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out_ << ',';
            out_ << CsvField(fields[i]);
        }
        out_ << "\r\n";
    }
    bool Close() {
        out_.close();
        return static_cast<bool>(out_);
    }

private:
    std::string path_;
    std::ofstream out_;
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
// error text naming the file, empty on success.
std::string ReadResultsDatabase(const std::string& path, Folder& folder) {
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
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
            row(st);
            rc = SQLITE_OK;
        }
        if (rc != SQLITE_DONE) error = path + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(st);
    };
    query("SELECT Subject, Age, Gender, Major, Date FROM datSubject ORDER BY rowid", [&](sqlite3_stmt* st) {
        folder.demographics.push_back(
            {ColumnText(st, 0), ColumnText(st, 1), ColumnText(st, 2), ColumnText(st, 3), ColumnText(st, 4)});
    });
    query("SELECT Subject, Version, QuestionNumber, QuestionAnswer FROM datQuestionnaire ORDER BY rowid",
          [&](sqlite3_stmt* st) {
              folder.answers.push_back({ColumnText(st, 0), ColumnText(st, 1), ColumnText(st, 2), ColumnText(st, 3)});
          });
    sqlite3_close(db);
    return error;
}

// Runs cut by the plot tool's rule from the period lines that start before
// `before`: a folder without a ledger, or the lines a folder held before its
// ledger began.
std::vector<std::unique_ptr<Run>> DerivedRuns(const Folder& folder, std::uint64_t before) {
    std::vector<std::unique_ptr<Run>> runs;
    int k = 0;
    for (const LoggedRun& logged : folder.log.runs) {
        std::vector<const LoggedPeriod*> periods;
        for (const LoggedPeriod& p : logged.periods)
            if (p.offset < before) periods.push_back(&p);
        if (periods.empty()) continue;
        auto run = std::make_unique<Run>();
        run->id = "derived:" + folder.name + ":" + std::to_string(++k);
        run->derived = true;
        run->folder = folder.name;
        run->host = folder.host;  // known when a ledger began later
        run->subject = logged.subject;
        run->version = logged.version;
        const LoggedPeriod& first = *periods.front();
        const LoggedPeriod& last = *periods.back();
        run->startDate = first.fields[3];
        run->startTime = first.fields[4];
        run->endDate = last.fields[3];
        run->endTime = last.fields[5];
        run->total = last.fields[7];
        run->where = folder.name + "/Data.txt line " + std::to_string(first.lineNumber);
        run->periods = std::move(periods);
        runs.push_back(std::move(run));
    }
    return runs;
}

// Runs from the ledger; the period lines are given to them by byte offset.
void RunsFromLedger(const LedgerContents& ledger, const std::string& ledgerPath, Folder& folder, ExportReport& report) {
    std::map<std::string, Run*> byId;
    for (const LedgerEntry& e : ledger.entries) {
        const RunLedgerLine& l = e.line;
        const std::string where = ledgerPath + " line " + std::to_string(e.lineNumber);
        auto found = byId.find(l.id.runId);
        if (l.isStart) {
            if (found != byId.end()) {
                report.warnings.push_back(where + ": run " + l.id.runId + " started a second time; line skipped");
                continue;
            }
            auto run = std::make_unique<Run>();
            run->id = l.id.runId;
            run->folder = folder.name;
            run->program = l.id.program;
            run->host = l.id.host;
            run->subject = l.id.subject;
            run->version = l.id.version;
            run->startDate = FormatDate(l.date);
            run->startTime = FormatTime(l.time);
            run->setup = l.setup;
            run->maxTrial = l.setup[0];
            run->where = where;
            run->startBytes = l.dataBytes;
            if (folder.host.empty()) folder.host = l.id.host;
            byId[run->id] = run.get();
            folder.runs.push_back(std::move(run));
            continue;
        }
        if (found == byId.end()) {
            report.warnings.push_back(where + ": end of run " + l.id.runId + " without a start line; line skipped");
            continue;
        }
        Run& run = *found->second;
        if (run.hasEnd) {
            report.warnings.push_back(where + ": run " + run.id + " ended a second time; line skipped");
            continue;
        }
        run.hasEnd = true;
        run.endDate = FormatDate(l.date);
        run.endTime = FormatTime(l.time);
        run.ending = RunEndingText(l.ending);
        run.total = l.totalBonus;
        run.loggedPeriods = l.periods;
        run.endBytes = l.dataBytes;
    }
    // A run cut off without an end owns the lines up to the next run's start.
    for (std::size_t i = 0; i < folder.runs.size(); ++i) {
        Run& run = *folder.runs[i];
        if (run.hasEnd) continue;
        report.warnings.push_back(run.where + ": run " + run.id + " of subject \"" + run.subject +
                                  "\" has no end record (the program was cut off)");
        if (i + 1 < folder.runs.size()) run.endBytes = folder.runs[i + 1]->startBytes;
    }
    // Lines written before the ledger began are cut into runs as without one.
    std::uint64_t ledgerBegins = std::numeric_limits<std::uint64_t>::max();
    for (const auto& run : folder.runs) ledgerBegins = std::min(ledgerBegins, run->startBytes);
    for (const LoggedRun& logged : folder.log.runs) {
        for (const LoggedPeriod& p : logged.periods) {
            if (p.offset < ledgerBegins) continue;
            Run* owner = nullptr;
            for (const auto& run : folder.runs)
                if (p.offset >= run->startBytes && p.offset < run->endBytes) owner = run.get();
            if (owner)
                owner->periods.push_back(&p);
            else
                folder.orphans.push_back(&p);
        }
    }
    for (const LoggedPeriod* p : folder.orphans)
        report.warnings.push_back(folder.name + "/Data.txt line " + std::to_string(p->lineNumber) +
                                  ": belongs to no recorded run");
    for (const auto& run : folder.runs) {
        if (run->hasEnd && static_cast<long>(run->periods.size()) != run->loggedPeriods)
            report.warnings.push_back(run->where + ": run " + run->id + " logged " +
                                      std::to_string(run->loggedPeriods) + " periods, Data.txt holds " +
                                      std::to_string(run->periods.size()) + " of them");
        if (!run->hasEnd && !run->periods.empty()) run->total = run->periods.back()->fields[7];
    }
    std::vector<std::unique_ptr<Run>> older = DerivedRuns(folder, ledgerBegins);
    folder.runs.insert(folder.runs.begin(), std::make_move_iterator(older.begin()),
                       std::make_move_iterator(older.end()));
}

const Demographics* DemographicsOf(const Folder& folder, const Run& run) {
    const Demographics* best = nullptr;
    for (const Demographics& d : folder.demographics) {
        if (d.subject != run.subject) continue;
        // The latest row of the subject; one of the run's day wins over others.
        if (!best || d.date == run.startDate || best->date != run.startDate) best = &d;
    }
    return best;
}

std::optional<Folder> ReadFolder(const std::string& name, ExportReport& report) {
    std::error_code ec;
    const fs::path dir(name);
    if (!fs::is_directory(dir, ec)) {
        report.errors.push_back(name + ": not a folder that can be read");
        return std::nullopt;
    }
    fs::directory_iterator probe(dir, ec);
    if (ec) {
        report.errors.push_back(name + ": cannot be read: " + ec.message());
        return std::nullopt;
    }
    Folder folder;
    folder.name = name;
    const std::string dataPath = (dir / "Data.txt").string();
    if (fs::exists(dir / "Data.txt", ec)) {
        std::ifstream in(dataPath, std::ios::binary);
        if (!in) {
            report.errors.push_back(dataPath + ": cannot be read");
            return std::nullopt;
        }
        folder.log = ReadPeriodLogRuns(in, dataPath);
        if (!folder.log.error.empty()) {
            report.errors.push_back(folder.log.error);
            return std::nullopt;
        }
        report.warnings.insert(report.warnings.end(), folder.log.warnings.begin(), folder.log.warnings.end());
    } else {
        report.warnings.push_back(dataPath + ": missing; the folder has no periods");
    }
    const std::string ledgerPath = (dir / "Runs.txt").string();
    if (fs::exists(dir / "Runs.txt", ec)) {
        std::ifstream in(ledgerPath, std::ios::binary);
        if (!in) {
            report.errors.push_back(ledgerPath + ": cannot be read");
            return std::nullopt;
        }
        const LedgerContents ledger = ReadRunLedger(in, ledgerPath);
        if (!ledger.error.empty()) {
            report.errors.push_back(ledger.error);
            return std::nullopt;
        }
        report.warnings.insert(report.warnings.end(), ledger.warnings.begin(), ledger.warnings.end());
        RunsFromLedger(ledger, ledgerPath, folder, report);
    } else {
        folder.runs = DerivedRuns(folder, std::numeric_limits<std::uint64_t>::max());
    }
    const fs::path dbPath = dir / "Lorvane.mdb";
    if (fs::exists(dbPath, ec)) {
        const std::string err = ReadResultsDatabase(dbPath.string(), folder);
        if (!err.empty()) {
            report.errors.push_back(err);
            return std::nullopt;
        }
    }
    return folder;
}

}  // namespace

std::string CsvField(const std::string& text) {
    const std::string t = Utf8(text);
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string out = "\"";
    for (char c : t) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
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

ExportReport ExportFolders(const std::vector<std::string>& folders, const std::string& outDir) {
    ExportReport report;
    std::vector<Folder> read;
    for (const std::string& name : folders) {
        std::optional<Folder> f = ReadFolder(name, report);
        if (f) read.push_back(std::move(*f));
    }

    // A subject name used by more than one run, on one PC or several.
    std::map<std::string, std::vector<const Run*>> bySubject;
    for (const Folder& f : read)
        for (const auto& run : f.runs)
            if (!run->subject.empty()) bySubject[run->subject].push_back(run.get());
    for (const auto& [subject, runs] : bySubject) {
        if (runs.size() < 2) continue;
        std::string text = "subject \"" + subject + "\" is used by " + std::to_string(runs.size()) + " runs:";
        for (const Run* r : runs) text += " " + r->where + (r->host.empty() ? "" : " (host " + r->host + ")") + ";";
        text.pop_back();
        report.warnings.push_back(text);
    }

    std::error_code ec;
    fs::create_directories(outDir, ec);
    const fs::path out(outDir);
    CsvFile periods((out / "periods.csv").string());
    CsvFile runs((out / "runs.csv").string());
    CsvFile answers((out / "questionnaire.csv").string());
    if (!periods.ok() || !runs.ok() || !answers.ok()) {
        report.errors.push_back(outDir + ": the CSV files cannot be written there");
        return report;
    }

    std::vector<std::string> header = {"Folder", "Host", "RunId", "Derived", "Line"};
    for (const std::string& c : SplitTabs(PeriodLogHeaderLine())) header.push_back(c);
    for (const char* k : kSetupKeys) header.push_back(k);
    periods.Row(header);
    runs.Row({"RunId",     "Derived",    "Folder",  "Program", "Host",     "Subject",       "Version",
              "StartDate", "StartTime",  "EndDate", "EndTime", "MaxTrial", "PeriodsPlayed", "Completed",
              "Ending",    "FinalTotal", "Payment", "Age",     "Gender",   "Major"});
    answers.Row({"Folder", "Host", "Subject", "Version", "QuestionNumber", "QuestionAnswer"});

    const auto periodRow = [&](const Folder& f, const Run* run, const LoggedPeriod& p) {
        std::vector<std::string> row = {f.name, run ? run->host : f.host, run ? run->id : std::string(),
                                        run ? (run->derived ? "yes" : "no") : std::string(),
                                        std::to_string(p.lineNumber)};
        row.insert(row.end(), p.fields.begin(), p.fields.end());
        for (std::size_t i = 0; i < kSetupKeys.size(); ++i) row.push_back(run ? run->setup[i] : std::string());
        periods.Row(row);
        ++report.periods;
    };
    for (const Folder& f : read) {
        // Periods in file order, each with its run.
        std::map<const LoggedPeriod*, const Run*> owner;
        for (const auto& run : f.runs)
            for (const LoggedPeriod* p : run->periods) owner[p] = run.get();
        for (const LoggedRun& logged : f.log.runs)
            for (const LoggedPeriod& p : logged.periods) {
                const auto it = owner.find(&p);
                periodRow(f, it == owner.end() ? nullptr : it->second, p);
            }
        for (const auto& run : f.runs) {
            const Demographics* d = DemographicsOf(f, *run);
            std::string completed;
            if (!run->derived) completed = run->ending == RunEndingText(RunEnding::Completed) ? "yes" : "no";
            runs.Row({run->id,
                      run->derived ? "yes" : "no",
                      run->folder,
                      run->program,
                      run->host,
                      run->subject,
                      run->version,
                      run->startDate,
                      run->startTime,
                      run->endDate,
                      run->endTime,
                      run->maxTrial,
                      std::to_string(run->periods.size()),
                      completed,
                      run->ending,
                      run->total,
                      PaymentInCents(run->total),
                      d ? d->age : "",
                      d ? d->gender : "",
                      d ? d->major : ""});
            ++report.runs;
        }
        for (const Answer& a : f.answers) {
            answers.Row({f.name, f.host, a.subject, a.version, a.number, a.text});
            ++report.answers;
        }
    }
    if (!periods.Close() || !runs.Close() || !answers.Close())
        report.errors.push_back(outDir + ": the CSV files could not be written in full");
    return report;
}

}  // namespace wendrick
