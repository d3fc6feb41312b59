// What the monitor sees in a data folder: the last run's state (in a run,
// stalled, idle, ended, cut off), its period and condition, lost periods,
// and only the tails of a big folder read, and only what was added after.
// The folders are fixtures written as the programs write them; the lock is
// taken by the test itself, as a program holds it; the clock is a value, so
// no test waits a minute.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "recording/DataFolderLock.h"
#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"
#include "testsupport/TestFiles.h"
#include "tools/monitor/FolderWatch.h"
#include "tools/monitor/MonitorPage.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Folder::Write sets the files' times to this, and Look counts its seconds from it, so a file's
// age does not depend on when the test runs.
constexpr double kWritten = 1'800'000'000;  // when the fixtures' files were last written, in seconds since 1970

// One line of Data.txt, tab-separated and ended by CR LF. Only subject, trial and amount vary; the
// rest is fixed.
std::string Period(const std::string& subject, long trial, double amount = 4) {
    return subject + "\tBATCH\t" + std::to_string(trial) +
           "\t2026-12-15\t10:00:00\t10:00:01\t0.05\t5.05\t1\t0\t0\t0\t" + std::to_string(amount) +
           "\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
}

// A data folder as the programs leave it.
struct Folder {
    // The texts of both files grow in memory through Start, Periods and End, called in the order a
    // program would write them. Nothing is on disk until Write.
    TempDir dir;
    std::string log = PeriodLogHeaderLine() + "\r\n";
    std::string ledger;

    std::string path() const { return dir.path().string(); }
    // dataBytes is the log's length at this moment, header included, so it marks where the run's
    // lines will begin. Call Start before the run's Periods, or the mark falls behind them.
    void Start(const std::string& id, const std::string& subject, long maxTrial, const std::string& condition = "") {
        RunLedgerLine l;
        l.id = {id, "wendrick4", "lab-pc-1", subject, "BATCH"};
        l.date = {2026, 12, 15};
        l.dataBytes = log.size();
        // The first value is the number of periods planned: 10 here shows as "of 10" in the row.
        l.setup = {std::to_string(maxTrial), "2", "4", "0", "0", "100", "2", "0", "2", "0"};
        l.build = "1.0.0";
        l.condition = condition;
        ledger += RunLedgerText(l) + "\r\n";
    }
    // periods is the count the end line claims, which a case may set apart from what the log
    // holds. played is left out of the line unless a case gives it.
    void End(const std::string& id, const std::string& subject, long periods, RunEnding how,
             std::optional<long> played = std::nullopt) {
        RunLedgerLine l;
        l.id = {id, "wendrick4", "lab-pc-1", subject, "BATCH"};
        l.isStart = false;
        l.date = {2026, 12, 15};
        l.dataBytes = log.size();
        l.periods = periods;
        l.totalBonus = "5.1";
        l.ending = how;
        l.periodsPlayed = played;
        ledger += RunLedgerText(l) + "\r\n";
    }
    // Writes just the trials named, so a gap in the list is a gap in the log: {1, 2, 5} leaves out
    // 3 and 4.
    void Periods(const std::string& subject, const std::vector<long>& trials) {
        for (long t : trials) log += Period(subject, t);
    }
    // Writes both files whole each time. As log and ledger only grow, a second Write looks to a
    // watch like lines added at the end.
    void Write(bool withLedger = true) const {
        WriteFile(dir.file("Data.txt"), log);
        if (withLedger) WriteFile(dir.file("Runs.txt"), RunLedgerHeaderLine() + "\r\n" + ledger);
        for (const char* name : {"Data.txt", "Runs.txt"}) {
            // Set after the writing, which would itself move the times to now. Without a ledger
            // there is no Runs.txt and the call for it fails; the result is not used.
            const timespec times[2] = {{static_cast<time_t>(kWritten), 0}, {static_cast<time_t>(kWritten), 0}};
            ::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0);
        }
    }
};

// The raw status beside the row made from it, as some checks need numbers the row holds only as
// text.
struct Seen {
    FolderStatus status;
    MonitorRow row;
};

// A new watch with a single Refresh, so this shows a first reading, with nothing remembered from
// before.
Seen Look(const Folder& f, double secondsLater = 5) {
    FolderWatch watch(f.path());
    Seen s;
    s.status = watch.Refresh();
    s.row = RowOf(s.status, kWritten + secondsLater);
    return s;
}

// Finds the text anywhere within a warning, so a case may name just a part, such as "2 periods
// lost".
bool Says(const MonitorRow& row, const std::string& text) {
    return std::any_of(row.warnings.begin(), row.warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
}

// Two facts decide the state: whether the last run has an end line, and whether the folder is
// locked. No end line gives in-run when locked and cut-off when not; an end line gives idle when
// locked and ended when not. Each case builds its own folder and is read once.
TEST(FolderWatch, TheLastRunsStateAsAProgramLeavesIt) {
    struct Case {
        const char* what;
        std::function<void(Folder&)> make;
        bool locked;
        double later;  // seconds after the files were written
        std::string state, stateText, subject, condition, period, warning;
        long lost;
    };
    const auto inRun = [](Folder& f) {
        f.Start("r1", "m01", 10, "fast-feedback");
        f.Periods("m01", {1, 2, 3});
    };
    // The inner lambda copies its values, because it is called after this function has returned;
    // references to the parameters would be dead by then.
    const auto ended = [](RunEnding how, std::vector<long> trials, long logged) {
        return [=](Folder& f) {
            f.Start("r1", "m01", 5);
            f.Periods("m01", trials);
            f.End("r1", "m01", logged, how);
        };
    };
    // The pair at 59 s and 60 s pins the limit: kStalledAfterSeconds itself already counts as
    // stalled. The idle case at 500 s shows that a run with an end line does not stall. A
    // completed run with 3 of 5 periods has lost 2, while one that was quit after 2 of 5 has lost
    // none, since the others were not played.
    const Case cases[] = {
        {"an empty folder", [](Folder&) {}, false, 5, "no-runs", "no runs yet", "", "", "", "", 0},
        {"a header alone", [](Folder& f) { f.Write(); }, true, 5, "no-runs", "no runs yet", "", "", "", "", 0},
        {"in a run", inRun, true, 5, "in-run", "in a run", "m01", "fast-feedback", "3 of 10", "", 0},
        {"in a run, 59 s since its last line", inRun, true, 59, "in-run", "in a run", "m01", "fast-feedback", "3 of 10",
         "", 0},
        {"stalled: no new line for a minute", inRun, true, 60, "in-run", "stalled", "m01", "fast-feedback", "3 of 10",
         "stalled: no new line for 1 min 0 s", 0},
        {"cut off: no end line, the lock free", inRun, false, 5, "cut-off", "cut off", "m01", "fast-feedback",
         "3 of 10", "cut off: the run has no end line and no program holds the folder", 0},
        {"a start line alone, cut off", [](Folder& f) { f.Start("r1", "m01", 10); }, false, 5, "cut-off", "cut off",
         "m01", "", "0 of 10", "cut off", 0},
        {"idle: the run ended, the program waits", ended(RunEnding::Completed, {1, 2, 3, 4, 5}, 5), true, 500, "idle",
         "idle, last run completed", "m01", "", "5 of 5", "", 0},
        {"ended: the program is gone", ended(RunEnding::Quit, {1, 2}, 2), false, 5, "ended", "ended: quit", "m01", "",
         "2 of 5", "", 0},
        {"periods lost within a run",
         [](Folder& f) {
             // Periods 3 and 4 are missing before 5, so 2 are lost. 6 to 10 are still to come and
             // do not count.
             f.Start("r1", "m01", 10);
             f.Periods("m01", {1, 2, 5});
         },
         true, 5, "in-run", "in a run", "m01", "", "5 of 10", "2 periods lost", 2},
        {"a completed run short of periods", ended(RunEnding::Completed, {1, 2, 3}, 3), true, 5, "idle",
         "idle, last run completed", "m01", "", "3 of 5", "2 periods lost: played but not in Data.txt", 2},
        {"an end line naming more periods than the log holds", ended(RunEnding::ClientLost, {1, 2}, 3), true, 5, "idle",
         "idle, last run client-lost", "m01", "", "2 of 5", "1 period lost", 1},
        {"periods played, as a later build's end line says",
         [](Folder& f) {
             // The end line claims 2 logged and 4 played, and the log holds 2, so 4 - 2 = 2 are
             // lost. By the logged count alone none would be.
             f.Start("r1", "m01", 5, "A");
             f.Periods("m01", {1, 2});
             f.End("r1", "m01", 2, RunEnding::ClientLost, 4);
         },
         true, 5, "idle", "idle, last run client-lost", "m01", "A", "2 of 5", "2 periods lost", 2},
        {"an earlier run cut off, lines of no run after the last",
         [](Folder& f) {
             // r1 has no end line and r2 follows it, which makes it the one earlier run cut off.
             // The stray line comes after the length noted in r2's end line, so the row stays with
             // b at "5 of 5". r1's missing periods are not in the lost count, which is about the
             // last run.
             f.Start("r1", "a", 5);
             f.Periods("a", {1});
             f.Start("r2", "b", 5);
             f.Periods("b", {1, 2, 3, 4, 5});
             f.End("r2", "b", 5, RunEnding::Completed);
             f.Periods("stray", {1});
         },
         false, 5, "ended", "ended: completed", "b", "", "5 of 5", "1 earlier run cut off", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        c.make(f);
        // The two cases without a ledger must not be written here: one needs a folder with no
        // files, the other has already written its own.
        if (!f.ledger.empty()) f.Write();
        // Declared after the folder, so it is destroyed before it.
        DataFolderLock lock;
        std::string message;
        if (c.locked) {
            ASSERT_EQ(lock.Acquire(f.path(), message), DataFolderLock::Result::Locked) << message;
        }
        const Seen s = Look(f, c.later);
        EXPECT_EQ(s.row.state, c.state);
        EXPECT_EQ(s.row.stateText, c.stateText);
        EXPECT_EQ(s.row.subject, c.subject);
        EXPECT_EQ(s.row.condition, c.condition);
        EXPECT_EQ(s.row.period, c.period);
        EXPECT_EQ(s.status.lostPeriods, c.lost);
        // An empty warning in a case means that none may appear, not that none is checked. front()
        // is evaluated only when the expectation fails, and then there is at least one.
        if (c.warning.empty()) {
            EXPECT_TRUE(s.row.warnings.empty()) << s.row.warnings.front();
        } else {
            EXPECT_TRUE(Says(s.row, c.warning)) << (s.row.warnings.empty() ? "no warning" : s.row.warnings.front());
        }
        // A stalled run keeps the state "in-run"; only its text and this flag change.
        EXPECT_EQ(s.row.stalled, c.stateText == "stalled");
        // Host and program come from the ledger's lines, so without a ledger there is nothing to
        // compare.
        if (!f.ledger.empty()) {
            EXPECT_EQ(s.row.host, "lab-pc-1");
            EXPECT_EQ(s.row.program, "wendrick4");
        }
    }
}

// The watch goes on where it stopped: a period that moves, a run that ends,
// a new run, a log replaced by a shorter one.
TEST(FolderWatch, ReadsOnlyWhatWasAddedSinceItsLastReading) {
    Folder f;
    f.Start("r1", "m01", 3);
    f.Periods("m01", {1});
    f.Write();
    // Held to the end of the test, so a run without an end line reads as in-run, not cut off.
    DataFolderLock lock;
    std::string message;
    ASSERT_EQ(lock.Acquire(f.path(), message), DataFolderLock::Result::Locked) << message;
    // One watch for all the steps: what it remembers between readings is what is tested.
    FolderWatch watch(f.path());
    EXPECT_EQ(RowOf(watch.Refresh(), kWritten).period, "1 of 3");

    // Built a second time only for its length; Periods below adds the same text to the log.
    const std::string added = Period("m01", 2);
    f.Periods("m01", {2});
    f.Write();
    const FolderStatus& second = watch.Refresh();
    EXPECT_EQ(RowOf(second, kWritten).period, "2 of 3");
    EXPECT_EQ(second.state, FolderState::InRun);
    // The ledger and the log read from where the last reading stopped.
    EXPECT_EQ(second.bytesRead, added.size());

    // The last period and the end line arrive in one reading, from both files. The lock is still
    // held, so the run is idle, not ended.
    f.Periods("m01", {3});
    f.End("r1", "m01", 3, RunEnding::Completed);
    f.Write();
    EXPECT_EQ(RowOf(watch.Refresh(), kWritten).stateText, "idle, last run completed");

    // r2's start line notes the log's length after r1's three lines, so its period counts from
    // there: "1 of 4".
    f.Start("r2", "m02", 4);
    f.Periods("m02", {1});
    f.Write();
    const MonitorRow next = RowOf(watch.Refresh(), kWritten);
    EXPECT_EQ(next.subject, "m02");
    EXPECT_EQ(next.period, "1 of 4");
    EXPECT_EQ(next.state, "in-run");

    // Data.txt emptied and begun again, the ledger with it.
    Folder fresh;
    // fresh only supplies the texts; they go into f's folder, because the watch is on that path.
    // The log shrinks from four period lines to one, so the place where the last reading stopped
    // now lies past the end, and the watch has to begin again. The files' times are not set here,
    // and only subject and period are checked.
    fresh.Start("r9", "p07", 2);
    fresh.Periods("p07", {1});
    WriteFile(f.dir.file("Runs.txt"), RunLedgerHeaderLine() + "\r\n" + fresh.ledger);
    WriteFile(f.dir.file("Data.txt"), fresh.log);
    const MonitorRow again = RowOf(watch.Refresh(), kWritten);
    EXPECT_EQ(again.subject, "p07");
    EXPECT_EQ(again.period, "1 of 2");
}

// 3000 runs of 20 periods: the first reading takes the ledger's tail and the
// last run's lines, not the 6 MB before them; the next one only what came.
TEST(FolderWatch, ABigFolderIsReadFromItsTails) {
    Folder f;
    for (int r = 1; r <= 3000; ++r) {
        const std::string id = "run" + std::to_string(r), subject = "s" + std::to_string(r);
        f.Start(id, subject, 20);
        for (long t = 1; t <= 20; ++t) f.log += Period(subject, t);
        // The last run gets no end line, so with the lock held it is in a run.
        if (r < 3000) f.End(id, subject, 20, RunEnding::Completed);
    }
    f.Write();
    const std::uint64_t total =
        std::filesystem::file_size(f.dir.file("Data.txt")) + std::filesystem::file_size(f.dir.file("Runs.txt"));
    // Makes sure the fixture is big enough for the limit on bytesRead to mean something.
    ASSERT_GT(total, 6'000'000u);
    DataFolderLock lock;
    std::string message;
    ASSERT_EQ(lock.Acquire(f.path(), message), DataFolderLock::Result::Locked) << message;
    FolderWatch watch(f.path());
    const FolderStatus& s = watch.Refresh();
    EXPECT_EQ(s.subject, "s3000");
    EXPECT_EQ(s.period, 20);
    EXPECT_EQ(s.state, FolderState::InRun);
    // Each earlier run has its end line. A tail that happens to begin between a start line and its
    // end line must not turn that run into one cut off.
    EXPECT_EQ(s.earlierCutOff, 0);
    EXPECT_LT(s.bytesRead, 3 * FolderWatch::kTailBytes) << "of " << total;
    EXPECT_EQ(watch.Refresh().bytesRead, 0u) << "nothing was added";
}

// A folder of an earlier build has no ledger: the last run is cut from the
// log's tail, and periods before the tail are not taken as lost.
TEST(FolderWatch, AFolderWithoutALedgerIsCutFromItsLines) {
    // Without start lines, the change of subject from "old" to "m07" marks where the last run
    // begins. Of 1, 2, 4 only period 3 is lost. The period has no "of", as the planned number
    // would come from the ledger. The lock is free, yet the state is "ended" and not "cut-off":
    // there is no ledger in which an end line could be missing.
    Folder f;
    for (long t = 1; t <= 900; ++t) f.log += Period("old", t);
    f.Periods("m07", {1, 2, 4});
    f.Write(false);
    const Seen s = Look(f);
    EXPECT_EQ(s.row.subject, "m07");
    EXPECT_EQ(s.row.period, "4");
    EXPECT_EQ(s.row.state, "ended");
    EXPECT_EQ(s.row.program, "");
    EXPECT_EQ(s.status.lostPeriods, 1);
    EXPECT_LT(s.status.bytesRead, 2 * FolderWatch::kTailBytes);

    // Here one run is longer than the tail, so the first line read has a trial number well above
    // 1. The numbers below it were not read, which is not the same as lost.
    Folder g;
    for (long t = 1; t <= 900; ++t) g.log += Period("long", t);
    g.Write(false);
    const Seen l = Look(g);
    EXPECT_EQ(l.row.subject, "long");
    EXPECT_EQ(l.row.period, "900");
    EXPECT_EQ(l.status.lostPeriods, 0) << "its start lies before the tail";
}

TEST(FolderWatch, AFolderThatCannotBeReadIsShownAsSuch) {
    // The path is never created. Refresh still returns a status, and the reason reaches the page
    // as a warning that names the path.
    TempDir dir;
    const std::string missing = dir.file("pc9");
    FolderWatch gone(missing);
    const MonitorRow row = RowOf(gone.Refresh(), kWritten);
    EXPECT_EQ(row.state, "unreadable");
    EXPECT_TRUE(Says(row, missing + ": not a folder that can be read"));

    // Opening a FIFO for reading normally waits until a writer comes, so a watch that simply
    // opened Data.txt would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(dir.file("Data.txt").c_str(), 0600), 0);
    FolderWatch fifo(dir.path().string());
    const MonitorRow f = RowOf(fifo.Refresh(), kWritten);
    EXPECT_EQ(f.state, "unreadable");
    EXPECT_TRUE(Says(f, dir.file("Data.txt") + ": is a FIFO (named pipe), not a regular file; refused"));
}

}  // namespace
