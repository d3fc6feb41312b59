// The session report of wendrick-export --report: report.html, one
// self-contained page (its pictures inline, nothing fetched from elsewhere),
// and participants.csv, one row per run of the ledger (and per run cut from
// the lines of a folder without one).
//
// It is made from the export's own reading (an ExportSink): the runs, their
// payments and how they ended are those of runs.csv, and the period lines of
// no recorded run are shown as such, never joined to a run. Per run:
// payment, whether the run completed, has its end line and all its periods,
// periods played and logged, bonus periods, the mean absolute distance of
// the amount from the goal, the time taken and whether the questionnaire
// was answered; a picture of the amount per period against the goal line and
// band, drawn as plotrun draws it. For the session: the mean amount per
// period by condition (the ledger's Condition column, when the runs have
// one) with the goal band.
//
// Memory holds a summary per run and the periods of one run at a time (the
// pictures are drawn as each run's lines end); pictures are drawn for the
// first kMaxPictures runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/export/Export.h"
#include "tools/plotrun/PeriodLogRuns.h"

namespace wendrick {

class SessionReport : public ExportSink {
public:
    static constexpr std::size_t kMaxPictures = 500;
    static constexpr std::size_t kMaxWarningsShown = 200;

    // `raw`: participants.csv's cells as recorded (see ExportOptions::raw).
    explicit SessionReport(bool raw);
    ~SessionReport() override;

    void Warning(const std::string& text) override;
    void BeginFolder(const std::string& folder, const DataFolderReader& reader) override;
    void Period(const PeriodLine& line, const FolderRun* run) override;
    void ForgetFolder() override;
    void Run(const FolderRun& run, const std::vector<std::pair<std::string_view, std::string_view>>& cells) override;
    void Answer(const std::string& runId, const std::string& subject, const std::string& version) override;
    bool Write(const std::string& outDir, std::string& error) override;
    bool PutInPlace(std::string& error) override;
    void Discard() override;

    // The run summaries as participants.csv has them (for tests and the HTML).
    struct RunSummary {
        std::string folder, host, program, runId, subject, version, condition;
        bool derived = false;
        std::string startDate, startTime, endDate, endTime, ending, completed, finalTotal, payment, maxTrial;
        bool endRecorded = false;
        long periodsLogged = 0, periodsPlayed = 0, bonusPeriods = 0, answers = 0;
        double sumAbsDistance = 0;
        std::optional<long> seconds;  // time taken
        std::string picture;          // the PNG, base64; empty when not drawn
        int number = 0;               // of the subject's runs in the session
        long lostPeriods() const { return periodsPlayed > periodsLogged ? periodsPlayed - periodsLogged : 0; }
    };
    const std::vector<RunSummary>& runs() const { return runs_; }

private:
    // What a run gathers while its lines are read.
    struct Gathered {
        long logged = 0, bonus = 0, lastTrial = 0;
        double sumAbsDistance = 0;
        std::string lastDate, lastEndTime;
        std::string condition;
        std::string picture;
    };
    // The sums of one condition, per period.
    struct Means {
        std::vector<double> amount, goal, below, above;
        std::vector<long> count;
        long runs = 0;
        void Add(long trial, const PeriodLine& p);
        void Merge(const Means& other);
    };
    struct Orphans {
        long lines = 0;
        std::vector<std::pair<long, long>> ranges;  // line numbers, at most a few dozen kept
    };
    struct Pending;  // what the folder being read gave so far

    void EndCurrentRun();
    int Number(const FolderRun& run);  // of the subject's runs in the session, 1, 2, ...
    void CommitFolder();
    std::string Html() const;
    std::string Csv() const;
    std::string SessionPicture() const;  // PNG, base64

    bool raw_;
    std::vector<RunSummary> runs_;
    std::map<std::string, Means> means_;  // by condition
    std::vector<std::pair<std::string, Orphans>> orphans_;
    std::vector<std::string> warnings_;
    long warningsTotal_ = 0;
    std::vector<std::string> folders_;
    std::map<std::string, int> runsOfSubject_;
    std::size_t pictures_ = 0;
    std::unique_ptr<Pending> pending_;
    // The files written and where they go.
    std::vector<std::pair<std::string, std::string>> files_;  // temporary, final
};

}  // namespace wendrick
