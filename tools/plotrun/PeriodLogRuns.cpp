/*
 * Turns the lines of a period log into runs for plotting, in one of two ways. One reads a whole
 * stream into memory and cuts it by its lines alone; the other goes through the folder reader and
 * hands over one run at a time. Both copy each line with LoggedPeriodOf and number the runs per
 * subject from 1, and that number keeps the plot file names of one subject apart.
 */
#include "tools/plotrun/PeriodLogRuns.h"

#include <filesystem>
#include <map>

#include "recording/DataFolderReader.h"
#include "recording/TextLines.h"

namespace wendrick {

// Copies the values out, because ReadPeriodLogRuns reads the next line into the same PeriodLine.
LoggedPeriod LoggedPeriodOf(const PeriodLine& line) {
    LoggedPeriod p;
    p.trial = line.trial;
    p.currentBonus = line.currentBonus;
    p.totalBonus = line.totalBonus;
    p.userInflow = line.userInflow;
    p.userOutflow = line.userOutflow;
    p.envInflow = line.envInflow;
    p.envOutflow = line.envOutflow;
    p.amount = line.amount;
    p.goal = line.goal;
    p.bandBelow = line.bandBelow;
    p.bandAbove = line.bandAbove;
    p.lineNumber = line.line.number;
    p.offset = line.line.writtenOffset;
    return p;
}

PeriodLogRuns ReadPeriodLogRuns(std::istream& in, const std::string& name) {
    PeriodLogRuns result;
    StreamSource source(in);
    PeriodLogReader reader(source, name);
    RunCutter cutter;
    std::map<std::string, int> runsOfSubject;
    PeriodLine line;
    while (reader.Next(line)) {
        if (line.kind == PeriodLineKind::Header) cutter.Header();
        if (line.kind == PeriodLineKind::Unreadable) result.warnings.push_back(line.warning);
        if (line.kind != PeriodLineKind::Period) continue;
        // Asked once for each period line, in file order. It has to be true for the first one, as
        // back() below needs a run to exist.
        if (cutter.NewRun(line)) {
            LoggedRun& run = result.runs.emplace_back();
            run.subject.assign(line.field(PeriodLogColumn::Subject));
            run.version.assign(line.field(PeriodLogColumn::Version));
            // A subject not seen before starts at 0 in the map, so its first run gets 1.
            run.number = ++runsOfSubject[run.subject];
        }
        result.runs.back().periods.push_back(LoggedPeriodOf(line));
    }
    result.error = reader.error();
    // An error discards the runs cut so far, but the warnings stay.
    if (!result.error.empty()) result.runs.clear();
    return result;
}

std::string ForEachLoggedRun(const std::string& logPath, const std::string& ledgerPath,
                             const std::function<void(const std::string&)>& warn,
                             const std::function<void(const LoggedRun&)>& take, const std::function<void()>& restart) {
    // A bare "Data.txt" has no parent path, so the current directory is used.
    const std::string folder = std::filesystem::path(logPath).parent_path().string();
    DataFolderReader reader({folder.empty() ? "." : folder, logPath, ledgerPath}, warn);
    if (!reader.Open()) return reader.error();
    std::map<std::string, int> runsOfSubject;
    LoggedRun current;
    // Only compared by address to notice a change of run.
    const FolderRun* currentRun = nullptr;
    const auto flush = [&] {
        if (currentRun && !current.periods.empty()) {
            current.number = ++runsOfSubject[current.subject];
            take(current);
        }
        current.periods.clear();
        currentRun = nullptr;
    };
    for (;;) {
        const PeriodLine* line = nullptr;
        FolderRun* run = nullptr;
        const DataFolderReader::Step step = reader.Next(line, run);
        if (step == DataFolderReader::Step::End) break;
        if (step == DataFolderReader::Step::Restarted) {
            // The half-gathered run is dropped and not handed over, and the numbers begin at 1
            // again.
            current.periods.clear();
            currentRun = nullptr;
            runsOfSubject.clear();
            restart();
            continue;
        }
        if (!run) continue;  // a line of no recorded run is not drawn
        if (run != currentRun) {
            flush();
            currentRun = run;
            current.subject = run->subject;
            current.version = run->version;
        }
        current.periods.push_back(LoggedPeriodOf(*line));
    }
    // On an error the run being gathered is not handed over; those taken earlier stay with the
    // caller.
    if (!reader.error().empty()) return reader.error();
    // No later run follows to push out the last one.
    flush();
    return {};
}

// Works byte by byte: subject "A b/1" with run 2 gives "A_b_1_run2.png".
std::string PlotFileName(const LoggedRun& run) {
    std::string safe;
    for (char c : run.subject) {
        if (safe.size() == 64) break;
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += keep ? c : '_';
    }
    if (safe.empty()) safe = "subject";
    return safe + "_run" + std::to_string(run.number) + ".png";
}

}  // namespace wendrick
