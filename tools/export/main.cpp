// wendrick-export FOLDER... --out DIR [--raw]: the data folders of one or many
// lab PCs as three CSV files. Warnings go to standard error as they arise;
// the exit status is 1 when a folder could not be read or the files could not
// be written, and 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/BuildVersion.h"
#include "tools/export/Export.h"

namespace {
int Usage(const char* why) {
    std::fprintf(stderr,
                 "wendrick-export: %s\n"
                 "usage: wendrick-export FOLDER... --out DIR [--raw]\n"
                 "       wendrick-export --version\n"
                 "  FOLDER  a data folder (Data.txt, Runs.txt, Lorvane.mdb) of one lab PC\n"
                 "  DIR     where periods.csv, runs.csv and questionnaire.csv are written\n"
                 "  --raw   text cells exactly as recorded; without it a text cell that begins\n"
                 "          with = + - @ TAB or CR gets a leading ' so that a spreadsheet shows it\n"
                 "          as text instead of running it as a formula\n",
                 why);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    std::string out;
    wendrick::ExportOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0) {
            if (i + 1 >= argc) return Usage("--out needs a folder");
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--raw") == 0) {
            options.raw = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", wendrick::VersionLine("wendrick-export").c_str());
            return 0;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage("exports data folders as CSV");
            return 0;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return Usage((std::string("unknown option ") + argv[i]).c_str());
        } else {
            folders.emplace_back(argv[i]);
        }
    }
    if (folders.empty()) return Usage("no data folder given");
    if (out.empty()) return Usage("no --out folder given");
    const wendrick::ExportReport report = wendrick::ExportFolders(
        folders, out, options, [](const std::string& w) { std::fprintf(stderr, "warning: %s\n", w.c_str()); });
    for (const std::string& e : report.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
    if (report.written)
        std::fprintf(stderr, "wendrick-export: %ld periods, %ld runs, %ld answers written to %s (%ld warnings)\n",
                     report.periods, report.runs, report.answers, out.c_str(), report.warnings);
    else
        std::fprintf(stderr, "wendrick-export: nothing written to %s\n", out.c_str());
    return report.errors.empty() ? 0 : 1;
}
