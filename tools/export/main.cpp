// wendrick-export FOLDER... --out DIR: the data folders of one or many lab PCs
// as three CSV files. Warnings go to standard error; the exit status is 1
// when a folder could not be read and 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/export/Export.h"

namespace {
int Usage(const char* why) {
    std::fprintf(stderr,
                 "wendrick-export: %s\n"
                 "usage: wendrick-export FOLDER... --out DIR\n"
                 "  FOLDER  a data folder (Data.txt, Runs.txt, Lorvane.mdb) of one lab PC\n"
                 "  DIR     where periods.csv, runs.csv and questionnaire.csv are written\n",
                 why);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0) {
            if (i + 1 >= argc) return Usage("--out needs a folder");
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage("exports data folders as CSV");
            return 0;
        } else {
            folders.emplace_back(argv[i]);
        }
    }
    if (folders.empty()) return Usage("no data folder given");
    if (out.empty()) return Usage("no --out folder given");
    const wendrick::ExportReport report = wendrick::ExportFolders(folders, out);
    for (const std::string& w : report.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    for (const std::string& e : report.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
    std::fprintf(stderr, "wendrick-export: %ld periods, %ld runs, %ld answers written to %s\n", report.periods,
                 report.runs, report.answers, out.c_str());
    return report.errors.empty() ? 0 : 1;
}
