// wendrick-export FOLDER... --out DIR [--raw] [--report]: the data folders of
// one or many lab PCs as three CSV files, and with --report a session report
// (report.html, participants.csv). Warnings go to standard error as they arise;
// the exit status is 1 when a folder could not be read or the files could not
// be written, and 2 for a wrong command line.
//
// wendrick-export --init FOLDER: a fresh data folder (see InitFolder.h).
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/BuildVersion.h"
#include "tools/export/Export.h"
#include "tools/export/InitFolder.h"
#include "tools/export/Report.h"

namespace {
int Usage(const char* why) {
    std::fprintf(stderr,
                 "wendrick-export: %s\n"
                 "usage: wendrick-export FOLDER... --out DIR [--raw] [--report]\n"
                 "       wendrick-export --init FOLDER\n"
                 "       wendrick-export --version\n"
                 "  FOLDER  a data folder (Data.txt, Runs.txt, Lorvane.mdb) of one lab PC\n"
                 "  DIR     where periods.csv, runs.csv and questionnaire.csv are written\n"
                 "  --raw   text cells exactly as recorded; without it a text cell that begins\n"
                 "          with = + - @ TAB or CR gets a leading ' so that a spreadsheet shows it\n"
                 "          as text instead of running it as a formula\n"
                 "  --report also writes report.html (the session at a glance: payments, every run's\n"
                 "          picture, the mean amount per period by condition; one file, no links) and\n"
                 "          participants.csv (per run: payment, completeness, bonus periods, distance\n"
                 "          from the goal, time taken, questionnaire answered)\n"
                 "  --init FOLDER  makes FOLDER a data folder the programs start with: the default\n"
                 "          Setup.txt and an empty results database Lorvane.mdb; a file already\n"
                 "          there is kept as it is\n",
                 why);
    return 2;
}

// Makes a data folder and says which files were made and which kept.
int Init(const std::string& folder) {
    const wendrick::InitReport r = wendrick::InitDataFolder(folder);
    for (const std::string& p : r.made) std::printf("made  %s\n", p.c_str());
    for (const std::string& p : r.kept) std::printf("kept  %s (already there; left as it is)\n", p.c_str());
    for (const std::string& p : r.problems) std::fprintf(stderr, "error: %s\n", p.c_str());
    return r.problems.empty() ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    // --init FOLDER stands alone.
    if (argc >= 2 && std::strcmp(argv[1], "--init") == 0) {
        if (argc != 3) return Usage("--init takes one folder and nothing else");
        return Init(argv[2]);
    }
    std::vector<std::string> folders;
    std::string out;
    wendrick::ExportOptions options;
    bool report = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0) {
            if (i + 1 >= argc) return Usage("--out needs a folder");
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--raw") == 0) {
            options.raw = true;
        } else if (std::strcmp(argv[i], "--report") == 0) {
            report = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", wendrick::VersionLine("wendrick-export").c_str());
            return 0;
        } else if (std::strcmp(argv[i], "--init") == 0) {
            return Usage("--init FOLDER stands alone: wendrick-export --init FOLDER");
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
    // The report's pictures are drawn on images, with or without a display.
    std::unique_ptr<QGuiApplication> gui;
    std::unique_ptr<wendrick::SessionReport> sessionReport;
    if (report) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        gui = std::make_unique<QGuiApplication>(argc, argv);
        sessionReport = std::make_unique<wendrick::SessionReport>(options.raw);
        options.sink = sessionReport.get();
    }
    const wendrick::ExportReport written = wendrick::ExportFolders(
        folders, out, options, [](const std::string& w) { std::fprintf(stderr, "warning: %s\n", w.c_str()); });
    for (const std::string& e : written.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
    if (written.written)
        std::fprintf(stderr, "wendrick-export: %ld periods, %ld runs, %ld answers written to %s%s (%ld warnings)\n",
                     written.periods, written.runs, written.answers, out.c_str(),
                     report ? " with report.html and participants.csv" : "", written.warnings);
    else
        std::fprintf(stderr, "wendrick-export: nothing written to %s\n", out.c_str());
    return written.errors.empty() ? 0 : 1;
}
