// wendrick-export over the data folders of two lab PCs: one with a run ledger
// (a line from before the ledger began, a completed run, a run cut off by a
// crash, a line of no run, a broken line, demographics and questionnaire
// answers), one written before the ledger existed. The real program writes the CSVs; they are read back cell
// by cell.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>

#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/TestFiles.h"
#include "tools/export/Export.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

using Table = std::vector<std::vector<std::string>>;

// RFC 4180 as the export writes it: quoted fields may hold commas, quotes
// (doubled) and line breaks; rows end in CR LF.
Table ParseCsv(const std::string& text) {
    Table rows(1);
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

std::string DataLine(const std::string& subject, const std::string& version, int trial, const std::string& total) {
    return subject + "\t" + version + "\t" + std::to_string(trial) + "\t2026-12-15\t10:00:0" + std::to_string(trial) +
           "\t10:00:0" + std::to_string(trial + 1) + "\t0.05\t" + total +
           "\t1\t0\t0\t0\t2\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
}

RunLedgerLine Start(const std::string& id, const std::string& subject, std::uint64_t bytes) {
    RunLedgerLine l;
    l.id = {id, "wendrick3", "pc1", subject, ""};
    l.date = {2026, 12, 15};
    l.time = {36000};
    l.dataBytes = bytes;
    l.setup = {"2", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
    return l;
}

RunLedgerLine End(RunLedgerLine l, std::uint64_t bytes, long periods, const std::string& total) {
    l.isStart = false;
    l.time = {36060};
    l.dataBytes = bytes;
    l.periods = periods;
    l.totalBonus = total;
    l.ending = RunEnding::Completed;
    return l;
}

int RunExport(const std::string& args, const std::string& errFile) {
    const std::string cmd = std::string(WENDRICK_BIN_DIR) + "/wendrick-export " + args + " 2>" + errFile;
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
}

TEST(Export, TwoPcsWithADuplicateSubjectACrashedRunAndAnOldFolder) {
    TempDir root;
    const std::string pc1 = root.file("pc1"), pc2 = root.file("pc2"), out = root.file("out");
    std::filesystem::create_directories(pc1);
    std::filesystem::create_directories(pc2);

    // pc1: header; a line from before the ledger; P01 completes two periods; a stray line of no run; a line
    // with a column missing; P02 is cut off after one period.
    std::string log = PeriodLogHeaderLine() + "\r\n" + DataLine("O1", "", 1, "5");  // before the ledger
    const RunLedger ledger(pc1 + "/Runs.txt");
    const RunLedgerLine p01 = Start("r1", "P01", log.size());
    ASSERT_EQ(ledger.Append(p01), "");
    log += DataLine("P01", "", 1, "5.05") + DataLine("P01", "", 2, "5.1");
    ASSERT_EQ(ledger.Append(End(p01, log.size(), 2, "5.1")), "");
    log += DataLine("X", "", 1, "5");  // line 5: no run
    log += "P01\tbroken\r\n";          // line 6: two columns
    const RunLedgerLine p02 = Start("r2", "P02", log.size());
    ASSERT_EQ(ledger.Append(p02), "");
    log += DataLine("P02", "", 1, "5.15");
    WriteFile(pc1 + "/Data.txt", log);
    CreateResultsDb(pc1 + "/Lorvane.mdb");
    Exec(pc1 + "/Lorvane.mdb",
         "INSERT INTO datSubject VALUES ('P01','','continuous','Psychology','Male',25,'2026-12-15','09:59:00');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',1,'7, hard');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',2,'kept \"steady\"\r\nmostly');"
         "INSERT INTO datQuestionnaire VALUES ('P01','',3,'no');");

    // pc2, before the ledger: P01 again (two periods), then m05 (one period).
    WriteFile(pc2 + "/Data.txt", PeriodLogHeaderLine() + "\r\n" + DataLine("P01", "", 1, "5") +
                                     DataLine("P01", "", 2, "5.05") + DataLine("m05", "BATCH", 1, "5"));

    ASSERT_EQ(RunExport(pc1 + " " + pc2 + " --out " + out, root.file("err.txt")), 0);
    const std::string err = ReadFile(root.file("err.txt"));
    const std::string expectedWarnings[] = {
        pc1 + "/Data.txt line 6: 2 columns, expected 22; line skipped",
        pc1 + "/Runs.txt line 4: run r2 of subject \"P02\" has no end record (the program was cut off)",
        pc1 + "/Data.txt line 5: belongs to no recorded run",
        "subject \"P01\" is used by 2 runs: " + pc1 + "/Runs.txt line 2 (host pc1); " + pc2 + "/Data.txt line 2",
    };
    for (const std::string& w : expectedWarnings) EXPECT_NE(err.find("warning: " + w + "\n"), std::string::npos) << w;

    const std::string setup[] = {"2", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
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
    ASSERT_EQ(periods[0].size(), 5u + 22u + 10u);
    EXPECT_EQ(periods[0][0], "Folder");
    EXPECT_EQ(periods[0][5], "Subject");
    EXPECT_EQ(periods[0][26], "GoalLowerBound");
    EXPECT_EQ(periods[0][27], "MaxTrial");
    EXPECT_EQ(periods[0][36], "outFlowDelayLength");
    for (std::size_t i = 0; i < std::size(periodRows); ++i) {
        const PeriodRow& e = periodRows[i];
        const std::vector<std::string>& row = periods[i + 1];
        ASSERT_EQ(row.size(), 37u) << "row " << i;
        const std::vector<std::string> lead = {e.folder, e.host,    e.run,     e.derived,
                                               e.line,   e.subject, e.version, e.trial};
        EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 8), lead) << "row " << i;
        EXPECT_EQ(row[12], e.total) << "row " << i;
        EXPECT_EQ(row[26], "0.1") << "row " << i;
        const std::vector<std::string> wantSetup =
            e.withSetup ? std::vector<std::string>(std::begin(setup), std::end(setup)) : noSetup;
        EXPECT_EQ(std::vector<std::string>(row.begin() + 27, row.end()), wantSetup) << "row " << i;
    }

    const Table runs = ParseCsv(ReadFile(out + "/runs.csv"));
    const Table expectedRuns = {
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
    EXPECT_EQ(runs, expectedRuns);

    const Table answers = ParseCsv(ReadFile(out + "/questionnaire.csv"));
    const Table expectedAnswers = {
        {"Folder", "Host", "Subject", "Version", "QuestionNumber", "QuestionAnswer"},
        {pc1, "pc1", "P01", "", "1", "7, hard"},
        {pc1, "pc1", "P01", "", "2", "kept \"steady\"\r\nmostly"},
        {pc1, "pc1", "P01", "", "3", "no"},
    };
    EXPECT_EQ(answers, expectedAnswers);

    // A folder that cannot be read: the others are still exported, the exit
    // status says something is missing.
    EXPECT_EQ(RunExport(pc2 + " " + root.file("no-such-pc") + " --out " + out, root.file("err2.txt")), 1);
    EXPECT_NE(ReadFile(root.file("err2.txt")).find("error: " + root.file("no-such-pc") + ": not a folder"),
              std::string::npos);
    EXPECT_EQ(ParseCsv(ReadFile(out + "/runs.csv")).size(), 3u);  // header and pc2's two runs
}

TEST(Export, CsvFieldsAndPayments) {
    const std::pair<std::string, std::string> fields[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"caf\xe9", "caf\xc3\xa9"},  // Latin-1 becomes UTF-8
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [in, want] : fields) EXPECT_EQ(CsvField(in), want) << in;
    const std::pair<std::string, std::string> payments[] = {{"5", "5.00"},      {"5.05", "5.05"}, {"5.345", "5.35"},
                                                            {"9.999", "10.00"}, {"", ""},         {"many", ""}};
    for (const auto& [in, want] : payments) EXPECT_EQ(PaymentInCents(in), want) << in;
}

}  // namespace
