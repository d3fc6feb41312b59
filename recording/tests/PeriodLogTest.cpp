#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "recording/PeriodLog.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

ExperimentState PeriodThree() {
    ExperimentState s;
    s.SubjectId = "m01";
    s.Version = "BATCH";
    s.MaxTrial = 5;
    s.CurrentTrial = 3;
    s.StartTime = {14 * 3600 + 5 * 60 + 9};
    s.EndTime = {14 * 3600 + 5 * 60 + 10};
    s.CurrentBonus = 0.05;
    s.TotalBonus = 5.05;
    s.UserInflow = {0, 1, 3, 0.5, 0, 0, 0};
    s.UserOutflow = {0, 0, 1, 2, 0, 0, 0};
    s.EnvInflow = {0, 0, 0, 1.5, 0};
    s.EnvOutflow = {0, 0, 0, -1, 0};
    s.UnitScale = 358.5;
    s.AmountInTank = 1434;
    s.GoalAmount = 1434;
    s.BackOrder = {0, 2, 2, 0, 0, 0, 0};
    s.ForwardDischarge = {0, 2, 0, 0.25, 0, 0, 0};
    s.TotalBackOrder = 3;
    s.TotalForwardDischarge = 2;
    s.inFlowTPAfter = 3;
    s.outFlowTPAfter = 2;
    s.GoalLowerBound = 0.1;
    s.GoalUpperBound = 0.1;
    return s;
}

TEST(PeriodLog, DataLineColumnByColumn) {
    const std::string line = PeriodLogDataLine(PeriodThree(), {2026, 3, 7});
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    const std::vector<std::string> expected = {
        "m01", "BATCH", "3", "2026-03-07", "14:05:09", "14:05:10", "0.05", "5.05", "0.5", "2",   "1.5",
        "-1",  "4",     "0", "3",          "0.25",     "2",        "4",    "3",    "2",   "0.1", "0.1"};
    EXPECT_EQ(cols, expected);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(PeriodLogFields(PeriodThree(), {2026, 3, 7}), expected);
}

TEST(PeriodLog, DatesAndTimesKeepTheirWidth) {
    const struct {
        CalendarDate date;
        const char* text;
    } dates[] = {{{2026, 3, 7}, "2026-03-07"},
                 {{1999, 12, 31}, "1999-12-31"},
                 {{2000, 1, 1}, "2000-01-01"},
                 {{987, 10, 5}, "0987-10-05"},
                 {{12345, 6, 7}, "12345-06-07"}};
    for (const auto& d : dates) EXPECT_EQ(FormatDate(d.date), d.text);
    const struct {
        int seconds;
        const char* text;
    } times[] = {{0, "00:00:00"}, {9 * 3600 + 5 * 60 + 7, "09:05:07"}, {86399, "23:59:59"}, {50710, "14:05:10"}};
    for (const auto& t : times) EXPECT_EQ(FormatTime(TimeOfDay{t.seconds}), t.text);
}

TEST(PeriodLog, HeaderHasTheTwentyTwoColumns) {
    const std::string h = PeriodLogHeaderLine();
    EXPECT_EQ(std::count(h.begin(), h.end(), '\t'), 21);
    EXPECT_EQ(h.rfind("Subject\tVersion\tTrial\tDate\t", 0), 0u);
    EXPECT_NE(h.find("\tDelayUI\tDelayUO\tGoalUpperBound\tGoalLowerBound"), std::string::npos);
}

TEST(PeriodLog, EmptyVersionLeavesTwoTabsInARow) {
    ExperimentState s = PeriodThree();
    s.Version.clear();
    EXPECT_EQ(PeriodLogDataLine(s, {2026, 1, 1}).rfind("m01\t\t3\t", 0), 0u);
}

TEST(PeriodLog, HeaderOnceAcrossRunsAndAfterDeletion) {
    TempDir dir;
    PeriodLog log(dir.file("Data.txt"));
    const ExperimentState s = PeriodThree();
    const std::string header = PeriodLogHeaderLine() + "\r\n";
    const std::string line = PeriodLogDataLine(s, {2026, 3, 7}) + "\r\n";

    // Two runs in a row: one header, then the lines of both runs.
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(log.path()), header + line + line);

    // Deleted during a run: the next line starts a file without a header.
    std::remove(log.path().c_str());
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(log.path()), line);

    // Deleted between runs: the next start-up writes a new header.
    std::remove(log.path().c_str());
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(ReadFile(log.path()), header);

    // An existing empty file is left alone.
    WriteFile(log.path(), "");
    EXPECT_EQ(log.WritePeriodLogHeader(), "");
    EXPECT_EQ(ReadFile(log.path()), "");
}

TEST(PeriodLog, FileReplacedDuringARunGetsTheNextLine) {
    TempDir dir;
    PeriodLog log(dir.file("Data.txt"));
    const ExperimentState s = PeriodThree();
    const std::string header = PeriodLogHeaderLine() + "\r\n";
    const std::string line = PeriodLogDataLine(s, {2026, 3, 7}) + "\r\n";
    ASSERT_EQ(log.WritePeriodLogHeader(), "");
    ASSERT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");

    // Another program moves the log aside and puts a new file in its place:
    // the moved file keeps what it had, the new one gets the next line.
    ASSERT_EQ(std::rename(log.path().c_str(), dir.file("Data-old.txt").c_str()), 0);
    WriteFile(log.path(), "other\r\n");
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(dir.file("Data-old.txt")), header + line);
    EXPECT_EQ(ReadFile(log.path()), "other\r\n" + line);

    // Cut short by another program: the next line still goes at the end.
    WriteFile(log.path(), "");
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(log.path()), line);

    // Replaced by a FIFO: refused by name, and nothing blocks.
    std::remove(log.path().c_str());
    ASSERT_EQ(::mkfifo(log.path().c_str(), 0644), 0);
    const std::string err = log.WritePeriodLogLine(s, {2026, 3, 7});
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    EXPECT_NE(err.find(log.path()), std::string::npos) << err;

    // A regular file again: lines go on.
    std::remove(log.path().c_str());
    EXPECT_EQ(log.WritePeriodLogLine(s, {2026, 3, 7}), "");
    EXPECT_EQ(ReadFile(log.path()), line);
}

TEST(PeriodLog, FailuresNameTheFileAndLeaveNoHalfLine) {
    TempDir dir;
    PeriodLog missingFolder(dir.file("no-such-folder/Data.txt"));
    const std::string err = missingFolder.WritePeriodLogLine(PeriodThree(), {2026, 3, 7});
    EXPECT_NE(err.find("no-such-folder/Data.txt"), std::string::npos) << err;
    EXPECT_NE(missingFolder.WritePeriodLogHeader().find("Data.txt"), std::string::npos);

    if (::geteuid() != 0) {  // root writes through permission bits
        PeriodLog readOnly(dir.file("Data.txt"));
        WriteFile(readOnly.path(), "header\r\n");
        ::chmod(readOnly.path().c_str(), 0444);
        EXPECT_NE(readOnly.WritePeriodLogLine(PeriodThree(), {2026, 3, 7}), "");
        EXPECT_EQ(ReadFile(readOnly.path()), "header\r\n");
    }
#ifdef __linux__
    // A full device: the write fails as a whole and is reported.
    PeriodLog full("/dev/full");
    EXPECT_NE(full.WritePeriodLogLine(PeriodThree(), {2026, 3, 7}), "");
#endif
}

// --- Failed appends leave the file as it was ---

// What a failed append must leave: the same kind of file with the same bytes.
std::string Snapshot(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    return "file:" + ReadFile(path);
}

// Outcomes a child reports through its exit status.
enum ChildResult { kRefusedCleanly = 0, kNotReported = 1, kFileChanged = 2, kPathNotNamed = 3, kUnavailable = 77 };

// Prepares the data folder, appends one line and judges the result, all in a
// child process, so that limits and mounts stay there and a blocked write
// cannot stall the test. Returns the child's result, or -1 when it hung.
int AppendInChild(const std::function<std::string(const std::string& dir)>& prepare,
                  const std::function<void()>& limit = {}) {
    TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = prepare(dir.path().string());
        if (path.empty()) ::_exit(kUnavailable);
        const std::string before = Snapshot(path);
        if (limit) limit();
        const std::string err = PeriodLog(path).WritePeriodLogLine(PeriodThree(), {2026, 3, 7});
        if (err.empty()) ::_exit(kNotReported);
        if (Snapshot(path) != before) ::_exit(kFileChanged);
        if (err.find(path) == std::string::npos) ::_exit(kPathNotNamed);
        ::_exit(kRefusedCleanly);
    }
    for (int waited = 0; waited < 10000; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

// A log whose size ends `gap` bytes short of a 4 KiB page, so that an append
// fills that gap and then needs a new page.
std::string LogEndingShortOfAPage(const std::string& path, std::size_t gap) {
    std::string text = PeriodLogHeaderLine() + "\r\n";
    while (text.size() + 64 < 4096 - gap) text += std::string(60, 'x') + "\r\n";
    text += std::string(4096 - gap - text.size() - 2, 'y') + "\r\n";
    WriteFile(path, text);
    return path;
}

TEST(PeriodLog, FailedAppendLeavesTheFileByteForByte) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> prepare;
        std::function<void()> limit;
    };
    const Case cases[] = {
        {"short write at a file size limit",
         [](const std::string& dir) { return LogEndingShortOfAPage(dir + "/Data.txt", 30); },
         [] {
             // The write stops 30 bytes into the line; SIGXFSZ would end the process.
             ::signal(SIGXFSZ, SIG_IGN);
             const rlimit r{4096, 4096};
             ::setrlimit(RLIMIT_FSIZE, &r);
         }},
        {"full disk (ENOSPC) after part of the line",
         [](const std::string& dir) -> std::string {
             // A private 16 KiB tmpfs, filled up except for the log's last page.
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
                 return {};
             const std::string path = LogEndingShortOfAPage(dir + "/Data.txt", 30);
             const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
             const std::string block(512, 'f');
             while (::write(fd, block.data(), block.size()) > 0) {
             }
             ::close(fd);
             return path;
         },
         {}},
        {"a directory named Data.txt",
         [](const std::string& dir) {
             ::mkdir((dir + "/Data.txt").c_str(), 0755);
             return dir + "/Data.txt";
         },
         {}},
        {"a FIFO named Data.txt, nobody reading",
         [](const std::string& dir) {
             ::mkfifo((dir + "/Data.txt").c_str(), 0644);
             return dir + "/Data.txt";
         },
         {}},
        {"a FIFO named Data.txt with a reader",
         [](const std::string& dir) {
             ::mkfifo((dir + "/Data.txt").c_str(), 0644);
             ::open((dir + "/Data.txt").c_str(), O_RDONLY | O_NONBLOCK);  // stays open in the child
             return dir + "/Data.txt";
         },
         {}},
    };
    for (const auto& c : cases) {
        const int result = AppendInChild(c.prepare, c.limit);
        if (result == kUnavailable) {
            std::printf("[ SKIPPED  ] %s: cannot be set up here\n", c.name);
            continue;
        }
        EXPECT_EQ(result, kRefusedCleanly) << c.name << " (1 not reported, 2 file changed, 3 path not named, "
                                           << "-1 blocked)";
    }
}

}  // namespace
