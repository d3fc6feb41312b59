// wendrick-export: reads the data folders of one or many lab PCs (Data.txt,
// Runs.txt, Lorvane.mdb) and writes tidy CSV files: periods.csv (one row per
// logged period), runs.csv (one row per run) and questionnaire.csv (one row
// per participant and question). The database's rows are joined to their
// runs by the runs' start and order (see RunJoin.h), not by name alone.
//
// Each folder is read in one pass by the folder reader of recording/: periods
// are written as they are read, so the memory needed grows with the runs and
// never with the periods. With a run ledger every period line is given to its
// run by the period log's size at the run's start and end; a folder written
// before the ledger existed is cut into runs as the plot tool does, and those
// runs are marked as derived. A folder in use is exported as one consistent
// snapshot (see DataFolderReader). The results database is opened read-only,
// so a session running on the folder is not disturbed.
//
// The same folder given twice (by another path, a symlink, or a copy holding
// the same runs) is read once. The CSV files are written under temporary
// names and put in place only when all three were written in full, so a
// failed export leaves an earlier one as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrick {

class DataFolderReader;
struct FolderRun;
struct PeriodLine;

// A writer of further outputs from the same reading (the session report):
// the export hands it every period and every row of runs.csv as it writes
// them, and lets it write its files beside the CSV files, put in place
// together with them.
class ExportSink {
public:
    virtual ~ExportSink() = default;
    virtual void Warning(const std::string& text) = 0;
    // A folder's periods and runs follow.
    virtual void BeginFolder(const std::string& folder, const DataFolderReader& reader) = 0;
    // A period line of `run` (nullptr: a line of no recorded run).
    virtual void Period(const PeriodLine& line, const FolderRun* run) = 0;
    // The folder is read again from its start, or left out: forget what it gave.
    virtual void ForgetFolder() = 0;
    // A row of runs.csv: each cell as recorded, with its column's name.
    virtual void Run(const FolderRun& run, const std::vector<std::pair<std::string_view, std::string_view>>& cells) = 0;
    // A row of questionnaire.csv, with the id of the run it belongs to
    // (empty: none found).
    virtual void Answer(const std::string& runId, const std::string& subject, const std::string& version) = 0;
    // Writes the files under temporary names in `outDir`; false with `error`
    // naming the file when one cannot be written.
    virtual bool Write(const std::string& outDir, std::string& error) = 0;
    // Puts them in place; Discard() removes what is not in place.
    virtual bool PutInPlace(std::string& error) = 0;
    virtual void Discard() = 0;
};

struct ExportOptions {
    // Text cells exactly as recorded: no apostrophe before a leading = + - @
    // TAB or CR (for analysis software rather than a spreadsheet).
    bool raw = false;
    // Further outputs written from the same reading, or none.
    ExportSink* sink = nullptr;
};

struct ExportReport {
    long warnings = 0;
    std::vector<std::string> errors;  // folders or files that could not be read, outputs not written
    long periods = 0, runs = 0, answers = 0;
    bool written = false;  // the three files are in place
};

// Exports `folders` into `outDir` (created when missing). Warnings (each
// naming its file and line) go to `warn` as they arise. Folders that cannot
// be read are reported in `errors` and left out; the others are exported.
ExportReport ExportFolders(const std::vector<std::string>& folders, const std::string& outDir,
                           const ExportOptions& options, const std::function<void(const std::string&)>& warn);

// One CSV field as RFC 4180 writes it: quoted when it holds a comma, a double
// quote, CR or LF, with double quotes doubled. Text that is not valid UTF-8
// is taken as Latin-1 (8-bit text of the system code page) and converted, so
// names that differ in an 8-bit byte stay different.
std::string CsvField(const std::string& text);

// What a column holds. A spreadsheet takes a cell beginning with = + - or @
// as a formula (and TAB or CR may hide one): a text cell so beginning gets a
// leading apostrophe, which shows it as the text it is. A numeric column is
// left alone (-0.5 stays a number); a cell of it that is not a number is
// text like any other.
enum class CellKind { Text, Number };
std::string SpreadsheetSafe(const std::string& cell, CellKind kind);

// The payment of a final total: rounded to cents, halves away from zero,
// written with two decimals ("5.35"). Empty when `total` is not a number.
std::string PaymentInCents(const std::string& total);

}  // namespace wendrick
