// plotrun DATA_TXT OUTDIR: one PNG per subject and run of a period log,
// showing the amount in the tank and the goal band against the period. With
// the run ledger Runs.txt beside a log named Data.txt, the runs are the
// ledger's; without one they are cut from the lines.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/BuildVersion.h"
#include "tools/plotrun/RunPlot.h"

using namespace wendrick;

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", VersionLine("plotrun").c_str());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: plotrun DATA_TXT OUTDIR\n"
                     "       plotrun --version\n"
                     "  writes OUTDIR/<subject>_run<n>.png for every run in the period log DATA_TXT\n"
                     "  (the runs of the run ledger Runs.txt beside it, when there is one)\n");
        return 2;
    }
    // The tool never opens a window: it draws on images, with or without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const std::string logPath = argv[1];
    // The ledger belongs to the log beside it of the name the programs write.
    const std::filesystem::path log(logPath);
    const std::filesystem::path ledger = log.parent_path() / "Runs.txt";
    std::error_code ec;
    const bool withLedger = log.filename() == "Data.txt" && std::filesystem::exists(ledger, ec);
    if (!std::filesystem::exists(log, ec)) {
        std::fprintf(stderr, "plotrun: cannot read the period log %s: no such file\n", logPath.c_str());
        return 1;
    }
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "plotrun: cannot create the folder %s\n", argv[2]);
        return 1;
    }
    std::set<std::string> used;
    std::vector<QString> written;
    int failed = 0, drawn = 0;
    const std::string error = ForEachLoggedRun(
        logPath, withLedger ? ledger.string() : std::string(),
        [](const std::string& w) { std::fprintf(stderr, "plotrun: %s\n", w.c_str()); },
        [&](const LoggedRun& run) {
            ++drawn;
            std::string name = PlotFileName(run);
            // Two subjects can map to one safe name ("a/b" and "a_b"): never overwrite a plot of this call.
            if (!used.insert(name).second) {
                name = name.substr(0, name.size() - 4) + "_" + std::to_string(drawn) + ".png";
                used.insert(name);
            }
            const QString path = QDir(outDir).filePath(QString::fromStdString(name));
            if (DrawRunPlot(run).save(path, "PNG")) {
                written.push_back(path);
                std::printf("%s\n", path.toLocal8Bit().constData());
                std::fflush(stdout);
            } else {
                std::fprintf(stderr, "plotrun: cannot write %s\n", path.toLocal8Bit().constData());
                ++failed;
            }
        },
        [&] {
            // The runs are drawn again, cut from the lines: the plots so far go.
            for (const QString& path : written) QFile::remove(path);
            written.clear();
            used.clear();
            drawn = 0;
            failed = 0;
        });
    if (!error.empty()) {
        std::fprintf(stderr, "plotrun: %s\n", error.c_str());
        return 1;
    }
    if (drawn == 0) {
        std::fprintf(stderr, "plotrun: %s holds no periods\n", logPath.c_str());
        return 1;
    }
    return failed ? 1 : 0;
}
