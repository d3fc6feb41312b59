// wendrick-export: reads the data folders of one or many lab PCs (Data.txt,
// Runs.txt, Lorvane.mdb) and writes tidy CSV files: periods.csv (one row per
// logged period), runs.csv (one row per run) and questionnaire.csv (one row
// per participant and question). With a run ledger every period line is given
// to its run by the period log's size at the run's start and end; a folder
// written before the ledger existed is cut into runs as the plot tool does,
// and those runs are marked as derived. The results database is opened
// read-only, so a session running on the folder is not disturbed.
#pragma once

#include <string>
#include <vector>

namespace wendrick {

struct ExportReport {
    std::vector<std::string> warnings;  // each names its file and line
    std::vector<std::string> errors;    // folders or files that could not be read
    long periods = 0, runs = 0, answers = 0;
};

// Exports `folders` into `outDir` (created when missing). Folders that cannot
// be read are reported in `errors` and left out; the others are exported.
ExportReport ExportFolders(const std::vector<std::string>& folders, const std::string& outDir);

// One CSV field as RFC 4180 writes it: quoted when it holds a comma, a double
// quote, CR or LF, with double quotes doubled. Text that is not valid UTF-8
// is taken as Latin-1 and converted.
std::string CsvField(const std::string& text);

// The payment of a final total: rounded to cents, halves away from zero,
// written with two decimals ("5.35"). Empty when `total` is not a number.
std::string PaymentInCents(const std::string& total);

}  // namespace wendrick
