// wendrick-export --report over a small session of two lab PCs: one folder
// written by a real wendrick4 (two model runs), one as a later build writes
// it (a Condition column in the ledger) with a run that lost periods, a run
// cut off, a line of no run, names a page or a spreadsheet would run, and
// questionnaire answers. The report holds one picture per run, the payments
// of runs.csv, the session's picture and the orphan line as such;
// participants.csv holds the per-run figures.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/TestFiles.h"
#include "tools/plotrun/RunPlot.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Each row as a map from its column's name.
std::vector<std::map<std::string, std::string>> Rows(const Table& t) {
    std::vector<std::map<std::string, std::string>> rows;
    for (std::size_t r = 1; r < t.size(); ++r) {
        std::map<std::string, std::string>& m = rows.emplace_back();
        for (std::size_t c = 0; c < t[0].size() && c < t[r].size(); ++c) m[t[0][c]] = t[r][c];
    }
    return rows;
}

int RunExport(const std::string& args, const std::string& errFile) {
    const std::string cmd =
        "timeout 120 " + std::string(WENDRICK_BIN_DIR) + "/wendrick-export " + args + " 2>" + errFile;
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Line(const std::string& subject, int trial, double amount, const std::string& bonus,
                 const std::string& total, const std::string& start, const std::string& end) {
    char amountText[32];
    std::snprintf(amountText, sizeof amountText, "%g", amount);
    return subject + "\t\t" + std::to_string(trial) + "\t2026-12-15\t" + start + "\t" + end + "\t" + bonus + "\t" +
           total + "\t1\t0\t0\t0\t" + amountText + "\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
}

// pc2 as a later build leaves it: runs with a condition; P01 completes (3
// periods, two with the bonus); "<b>P02</b>" (slow) lost period 2 of 3; a
// line of no run; "=P03" is cut off after one period.
void WriteLaterFolder(const std::string& pc) {
    std::filesystem::create_directories(pc);
    std::string log = PeriodLogHeaderLine() + "\r\n";
    std::string ledger = RunLedgerHeaderLine() + "\r\n";
    const auto mark = [&](const std::string& id, const std::string& subject, bool start, const std::string& time,
                          long periods, const std::string& total, const std::string& condition) {
        RunLedgerLine l;
        l.id = {id, "wendrick3", "lab-2", subject, ""};
        l.isStart = start;
        l.date = {2026, 12, 15};
        l.time.seconds =
            std::stoi(time.substr(0, 2)) * 3600 + std::stoi(time.substr(3, 2)) * 60 + std::stoi(time.substr(6, 2));
        l.dataBytes = log.size();
        l.setup = {"3", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
        l.periods = periods;
        l.totalBonus = total;
        l.ending = RunEnding::Completed;
        l.condition = condition;
        ledger += RunLedgerText(l) + "\r\n";
    };
    mark("a1", "P01", true, "10:00:00", 0, "", "fast");
    log += Line("P01", 1, 3.5, "0", "5", "10:00:00", "10:00:04") +
           Line("P01", 2, 4.05, "0.05", "5.05", "10:00:04", "10:00:08") +
           Line("P01", 3, 4.1, "0.05", "5.1", "10:00:08", "10:01:30");
    mark("a1", "P01", false, "10:01:30", 3, "5.1", "");
    mark("a2", "<b>P02</b>", true, "10:05:00", 0, "", "slow");
    log += Line("<b>P02</b>", 1, 2, "0", "5", "10:05:00", "10:05:04") +
           Line("<b>P02</b>", 3, 6, "0", "5", "10:05:08", "10:05:12");
    mark("a2", "<b>P02</b>", false, "10:05:20", 2, "5", "");
    log += Line("stray", 1, 4, "0", "5", "10:06:00", "10:06:04");  // line 7: of no run
    mark("a3", "=P03", true, "10:10:00", 0, "", "slow");
    log += Line("=P03", 1, 4, "0.05", "5.05", "10:10:00", "10:10:04");
    WriteFile(pc + "/Data.txt", log);
    WriteFile(pc + "/Runs.txt", ledger);
    CreateResultsDb(pc + "/Lorvane.mdb");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(std::string(pc + "/Lorvane.mdb").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO datQuestionnaire VALUES ('P01','',1,'7');"
                           "INSERT INTO datQuestionnaire VALUES ('P01','',2,'steady');"
                           "INSERT INTO datQuestionnaire VALUES ('P01','',3,'no');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

TEST(Report, ASmallTwoFolderSession) {
    TempDir root;
    const std::string pc1 = root.file("pc1"), pc2 = root.file("pc2"), out = root.file("out");
    std::filesystem::create_directories(pc1);
    WriteFile(pc1 + "/Setup.txt", SetupText("MaxTrial = 4\r\n"));
    {
        ProgramUnderTest program("wendrick4", pc1);
        Client client = program.Connect();
        for (const char* subject : {"m01", "m02"}) {
            ASSERT_EQ(client.Exchange("ENTRY-ID " + std::string(subject) + " VERSION BATCH\n").rfind("STATE TIME 0", 0),
                      0u);
            for (int t = 1; t <= 4; ++t)
                ASSERT_EQ(client.Exchange("DECISION UI 1 UO 0.5 EI 0.5 EO 0\n").rfind("STATE TIME", 0), 0u);
            ASSERT_EQ(client.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
        }
        client.Send("QUIT\n");
        ASSERT_EQ(program.WaitForExit(), 0);
    }
    WriteLaterFolder(pc2);

    ASSERT_EQ(RunExport(pc1 + " " + pc2 + " --out " + out + " --report", root.file("err.txt")), 0)
        << ReadFile(root.file("err.txt"));
    const std::string html = ReadFile(out + "/report.html");
    const Table runsCsv = ParseCsv(ReadFile(out + "/runs.csv"));
    const auto runs = Rows(runsCsv);
    ASSERT_EQ(runs.size(), 5u);

    // One picture per run, each a plot as plotrun draws it; and the session's picture.
    std::vector<std::string> drawn;
    const std::string figure = "<figure class=\"run\" data-run-id=\"";
    for (std::size_t at = html.find(figure); at != std::string::npos; at = html.find(figure, at + 1)) {
        const std::size_t idFrom = at + figure.size();
        const std::string id = html.substr(idFrom, html.find('"', idFrom) - idFrom);
        drawn.push_back(id);
        const std::size_t data = html.find("src=\"data:image/png;base64,", idFrom);
        ASSERT_NE(data, std::string::npos);
        const std::size_t from = data + 27;
        const std::string base64 = html.substr(from, html.find('"', from) - from);
        const QImage image = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG");
        EXPECT_EQ(image.size(), QSize(kPlotWidth, kPlotHeight)) << id;
    }
    std::vector<std::string> ids;
    for (const auto& r : runs) ids.push_back(r.at("RunId"));
    EXPECT_EQ(drawn, ids);
    EXPECT_NE(html.find("<section id=\"session\">"), std::string::npos);
    EXPECT_NE(html.find("alt=\"Subject m02, run 1\""), std::string::npos);
    EXPECT_NE(html.find("fast"), std::string::npos);

    // The payments of runs.csv, run by run, in the participants' table.
    for (const auto& r : runs) {
        const std::regex row("<tr( class=\"flag\")? data-run-id=\"" + r.at("RunId") +
                             "\">.*?<td class=\"num payment\">([^<]*)</td></tr>");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(html, m, row)) << r.at("RunId");
        EXPECT_EQ(m[2], r.at("Payment")) << r.at("RunId");
        EXPECT_FALSE(r.at("Payment").empty());
    }

    // Self-contained and escaped: nothing fetched, no markup from a name.
    for (const char* never : {"http://", "https://", "src=\"/", "<b>P02</b>", "url("})
        EXPECT_EQ(html.find(never), std::string::npos) << never;
    EXPECT_NE(html.find("&lt;b&gt;P02&lt;/b&gt;"), std::string::npos);
    // The line of no run is shown as such.
    EXPECT_NE(html.find(pc2 + "/Data.txt: 1 line (line 7)"), std::string::npos);

    // participants.csv: per run, as the report's table has it.
    const auto people = Rows(ParseCsv(ReadFile(out + "/participants.csv")));
    ASSERT_EQ(people.size(), runs.size());
    struct Expect {
        std::string subject, condition, completed, endRecorded, allLogged, played, logged, lost, bonus, distance,
            seconds, answers;
    };
    const Expect expected[] = {
        {"m01", "", "yes", "yes", "yes", "4", "4", "0", "", "", "", "0"},
        {"m02", "", "yes", "yes", "yes", "4", "4", "0", "", "", "", "0"},
        {"P01", "fast", "yes", "yes", "yes", "3", "3", "0", "2", "0.2167", "90", "3"},
        {"<b>P02</b>", "slow", "yes", "yes", "no", "3", "2", "1", "0", "2.0000", "20", "0"},
        {"'=P03", "slow", "no", "no", "yes", "1", "1", "0", "1", "0.0000", "4", "0"},
    };
    for (std::size_t i = 0; i < people.size(); ++i) {
        const auto& p = people[i];
        const Expect& e = expected[i];
        SCOPED_TRACE(e.subject);
        EXPECT_EQ(p.at("RunId"), runs[i].at("RunId"));
        EXPECT_EQ(p.at("Payment"), runs[i].at("Payment"));
        EXPECT_EQ(p.at("Subject"), e.subject);
        EXPECT_EQ(p.at("Condition"), e.condition);
        EXPECT_EQ(p.at("Completed"), e.completed);
        EXPECT_EQ(p.at("EndRecorded"), e.endRecorded);
        EXPECT_EQ(p.at("AllPeriodsLogged"), e.allLogged);
        EXPECT_EQ(p.at("PeriodsPlayed"), e.played);
        EXPECT_EQ(p.at("PeriodsLogged"), e.logged);
        EXPECT_EQ(p.at("LostPeriods"), e.lost);
        if (!e.bonus.empty()) {
            EXPECT_EQ(p.at("BonusPeriods"), e.bonus);
        }
        if (!e.distance.empty()) {
            EXPECT_EQ(p.at("MeanAbsDistance"), e.distance);
        }
        if (!e.seconds.empty()) {
            EXPECT_EQ(p.at("Seconds"), e.seconds);
        }
        EXPECT_EQ(p.at("QuestionnaireAnswers"), e.answers);
    }
}

// The report's files go into place with the CSV files or not at all.
TEST(Report, AReportThatCannotBeWrittenLeavesEverythingAsItWas) {
    TempDir root;
    const std::string pc = root.file("pc2"), out = root.file("out");
    WriteLaterFolder(pc);
    std::filesystem::create_directories(out + "/report.html");
    EXPECT_EQ(RunExport(pc + " --out " + out + " --report", root.file("err.txt")), 1);
    const std::string err = ReadFile(root.file("err.txt"));
    EXPECT_NE(err.find(out + "/report.html: is a folder"), std::string::npos) << err;
    EXPECT_NE(err.find("nothing written"), std::string::npos) << err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"report.html"});

    // --raw: participants.csv's cells as recorded, as the other files.
    std::filesystem::remove(out + "/report.html");
    ASSERT_EQ(RunExport(pc + " --out " + out + " --report --raw", root.file("err.txt")), 0);
    EXPECT_EQ(Rows(ParseCsv(ReadFile(out + "/participants.csv"))).back().at("Subject"), "=P03");
}

}  // namespace
