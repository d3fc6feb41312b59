// plotrun DATA_TXT OUTDIR: one PNG per subject and run of a period log,
// showing the amount in the tank and the goal band against the period.
#include <QDir>
#include <QGuiApplication>
#include <cstdio>
#include <fstream>
#include <set>

#include "tools/plotrun/RunPlot.h"

using namespace wendrick;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: plotrun DATA_TXT OUTDIR\n"
                     "  writes OUTDIR/<subject>_run<n>.png for every run in the period log DATA_TXT\n");
        return 2;
    }
    // The tool never opens a window: it draws on images, with or without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const std::string logPath = argv[1];
    std::ifstream in(logPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "plotrun: cannot read the period log %s\n", logPath.c_str());
        return 1;
    }
    const PeriodLogRuns log = ReadPeriodLogRuns(in, logPath);
    for (const std::string& w : log.warnings) std::fprintf(stderr, "plotrun: %s\n", w.c_str());
    if (!log.error.empty()) {
        std::fprintf(stderr, "plotrun: %s\n", log.error.c_str());
        return 1;
    }
    if (log.runs.empty()) {
        std::fprintf(stderr, "plotrun: %s holds no periods\n", logPath.c_str());
        return 1;
    }
    const QString outDir = QString::fromLocal8Bit(argv[2]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "plotrun: cannot create the folder %s\n", argv[2]);
        return 1;
    }
    std::set<std::string> used;
    int failed = 0;
    for (std::size_t i = 0; i < log.runs.size(); ++i) {
        std::string name = PlotFileName(log.runs[i]);
        // Two subjects can map to one safe name ("a/b" and "a_b"): never overwrite a plot of this call.
        if (!used.insert(name).second) {
            name = name.substr(0, name.size() - 4) + "_" + std::to_string(i + 1) + ".png";
            used.insert(name);
        }
        const QString path = QDir(outDir).filePath(QString::fromStdString(name));
        if (DrawRunPlot(log.runs[i]).save(path, "PNG")) {
            std::printf("%s\n", path.toLocal8Bit().constData());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "plotrun: cannot write %s\n", path.toLocal8Bit().constData());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
