// A lab session as the experimenter prepares it and as it can go wrong:
// conditions given by the folder's plan across program restarts, a
// participant PC whose model link is switched off, answers the results
// database cannot store and periods Data.txt cannot take. The real
// programs over loopback, or the program in process on the offscreen
// platform where a participant types.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/Application.h"
#include "qtsupport/Toolkit.h"
#include "recording/RunLedger.h"
#include "recording/UnstoredAnswers.h"
#include "screens/DemographicsScreen.h"
#include "screens/LoginScreen.h"
#include "screens/TaskWindow.h"
#include "testsupport/Eventually.h"
#include "testsupport/FindWidget.h"
#include "testsupport/FreePort.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// A data folder with Setup.txt (4 periods) and conditions A (2) and B (3).
struct PlannedFolder {
    explicit PlannedFolder(const std::string& plan) {
        WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = 4\r\n"));
        std::filesystem::create_directory(dir.file("Conditions"));
        WriteFile(dir.file("Conditions/A.txt"), SetupText("MaxTrial = 2\r\n"));
        WriteFile(dir.file("Conditions/B.txt"), SetupText("MaxTrial = 3\r\n"));
        WriteFile(dir.file("Plan.txt"), plan);
    }
    TempDir dir;
};

// The start lines of the folder's ledger: subject, condition, MaxTrial.
std::vector<std::vector<std::string>> Starts(const std::string& ledgerPath) {
    std::istringstream in(ReadFile(ledgerPath));
    std::vector<std::vector<std::string>> starts;
    for (const LedgerEntry& e : ReadRunLedger(in, "Runs.txt").entries)
        if (e.line.isStart) starts.push_back({e.line.id.subject, e.line.condition, e.line.setup[0]});
    return starts;
}

// Listed names get their condition, the others the conditions in turn; the
// turn goes on after the program is started again, a name that comes back
// keeps its condition, and the ledger's start lines carry the condition
// with the setup it played.
TEST(Conditions, ThePlanGivesEachLoginItsSetupAcrossProgramStarts) {
    PlannedFolder f("' session 1\r\nm09 = B\r\n* = A, B\r\n");
    const std::vector<std::vector<std::string>> sessions = {{"m01", "m09", "m02"}, {"m03", "m01"}};
    for (const auto& logins : sessions) {
        ProgramUnderTest program("wendrick4", f.dir.path());
        Client c = program.Connect();
        for (const std::string& login : logins) {
            ASSERT_NE(c.Exchange("ENTRY-ID " + login + " VERSION BATCH\n").find("STATE TIME 0"), std::string::npos);
            ASSERT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
        }
        c.Send("QUIT\n");
        ASSERT_EQ(program.WaitForExit(), 0) << program.Stderr();
    }
    const std::vector<std::vector<std::string>> expected = {
        {"m01", "A", "2"}, {"m09", "B", "3"}, {"m02", "B", "3"}, {"m03", "A", "2"}, {"m01", "A", "2"}};
    EXPECT_EQ(Starts(f.dir.file("Runs.txt")), expected);
}

// A plan or a condition's setup that cannot be used is refused at the
// login, the message naming the file and the line or key at fault; no run
// starts.
TEST(Conditions, AnUnusablePlanOrConditionIsRefusedAtTheLogin) {
    struct Case {
        const char* what;
        std::string plan, conditionA, says;
    };
    const Case cases[] = {
        {"an unknown condition", "m01 = A\r\nm02 = Slow\r\n", SetupText(),
         "Plan.txt line 2: the condition \"Slow\" has no setup file "},
        {"a path as a condition", "* = ../Setup\r\n", SetupText(),
         "Plan.txt line 1: the condition \"../Setup\" is not a plain name"},
        {"a key missing in the condition's setup", "m01 = A\r\n", "MaxTrial = 2\r\n",
         "Conditions/A.txt: the key InitialAmountInTank is missing"},
        {"a value that is no number", "m01 = A\r\n", SetupText("MaxTrial = many\r\n"),
         "Conditions/A.txt: the key MaxTrial has the value \"many\", which is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlannedFolder f(c.plan);
        WriteFile(f.dir.file("Conditions/A.txt"), c.conditionA);
        ProgramUnderTest program("wendrick4", f.dir.path());
        Client client = program.Connect();
        client.Send("ENTRY-ID m01 VERSION BATCH\n");
        EXPECT_EQ(program.WaitForExit(), 1);
        EXPECT_NE(program.Stderr().find(c.says), std::string::npos) << program.Stderr();
        EXPECT_TRUE(Starts(f.dir.file("Runs.txt")).empty());
    }
}

// The TCP sockets of process `pid` that listen, on any port and address.
int ListeningSocketsOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            char target[128] = {};
            const std::string link = fdDir + "/" + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        ::closedir(d);
    }
    int listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(ReadFile(table));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream f(line);
            std::string field[10];
            for (std::string& x : field) f >> x;
            if (field[3] == "0A" && inodes.count(field[9])) ++listening;
        }
    }
    return listening;
}

// wendrick3 told by its command line or by the folder's Setup.txt to keep
// the link off opens no port: nothing listens, a client is refused. A
// value that is neither on nor off, or wendrick4 told so, does not start.
TEST(NoLink, AParticipantPcOpensNoPort) {
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        std::string setupLine;
        int status;  // -1: runs without a port; -2: listens, as a lab PC by default
        std::string says;
    };
    const Case cases[] = {
        {"neither (the link is on)", "wendrick3", {}, "ModelLink = on\r\n", -2, ""},
        {"--no-link", "wendrick3", {"--no-link"}, "", -1, "The model link is off"},
        {"ModelLink = off", "wendrick3", {}, "ModelLink = off\r\n", -1, "The model link is off"},
        {"ModelLink = OFF with --no-link",
         "wendrick3",
         {"--no-link"},
         "ModelLink = OFF\r\n",
         -1,
         "The model link is off"},
        {"a value that is neither",
         "wendrick3",
         {},
         "ModelLink = of\r\n",
         1,
         "Setup.txt: the key ModelLink has the value \"of\"; it is on or off"},
        {"the key written otherwise",
         "wendrick3",
         {},
         "modellink=off\r\n",
         1,
         "Setup.txt: the line 1, \"modellink=off\", is not in the form \"ModelLink = value\""},
        {"wendrick4 --no-link", "wendrick4", {"--no-link"}, "", 2, "--no-link is for wendrick3"},
        {"wendrick4 with ModelLink = off",
         "wendrick4",
         {},
         "ModelLink = off\r\n",
         1,
         "wendrick4 is played by a model client over the link only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupText(c.setupLine));
        CreateResultsDb(dir.file("Lorvane.mdb"));
        ProgramOptions options;
        options.args = c.args;
        options.waitUntilListening = c.status == -2;
        ProgramUnderTest program(c.program, dir.path(), options);
        if (c.status == -2) {
            EXPECT_EQ(ListeningSocketsOf(program.pid()), 1);
            EXPECT_EQ(program.Stderr().find("The model link is off"), std::string::npos);
            continue;
        }
        if (c.status >= 0) {
            EXPECT_EQ(program.WaitForExit(), c.status);
            EXPECT_NE(program.Stderr().find(c.says), std::string::npos) << program.Stderr();
            continue;
        }
        // The program says so once its start-up is done, where it would
        // have begun to listen.
        for (int i = 0; i < 400 && program.Stderr().find(c.says) == std::string::npos && program.Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(program.Stderr().find(c.says), std::string::npos) << program.Stderr();
        ASSERT_TRUE(program.Running()) << program.HowItEnded() << program.Stderr();
        EXPECT_FALSE(Listening(program.port()));
        EXPECT_EQ(ListeningSocketsOf(program.pid()), 0);
        Client client;
        EXPECT_FALSE(client.Connect(program.port()));
    }
}

// The end lines of the folder's ledger: subject, played, logged, answers stored.
std::vector<std::vector<std::string>> Ends(const std::string& ledgerPath) {
    std::istringstream in(ReadFile(ledgerPath));
    std::vector<std::vector<std::string>> ends;
    for (const LedgerEntry& e : ReadRunLedger(in, "Runs.txt").entries)
        if (!e.line.isStart)
            ends.push_back({e.line.id.subject, e.line.periodsPlayed ? std::to_string(*e.line.periodsPlayed) : "-",
                            std::to_string(e.line.periods), e.line.answersStored});
    return ends;
}

// Begin on the demographics as soon as they are shown, with a field of
// study of `majorChars` characters.
void AnswerDemographics(int majorChars) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<DemographicsScreen*>(w); d && d->isVisible()) {
            namespace names = ui::demographics;
            QTest::keyClicks(Child<QLineEdit>(*d, names::kAgeBox), "25");
            Child<QRadioButton>(*d, names::kMaleOption)->click();
            Child<QComboBox>(*d, names::kMajorBox)->setEditText(QString(majorChars, QLatin1Char('m')));
            Child<QPushButton>(*d, names::kBeginButton)->click();
            return;
        }
    QTimer::singleShot(5, [majorChars] { AnswerDemographics(majorChars); });
}

// A participant's demographics that the results database cannot store are
// kept in UnstoredAnswers.txt, with the run's condition; the person is told
// where, the ledger's end line says AnswersStored no and the program ends
// with the database's status, not as a success. The database is a real
// SQLite file that may not grow (a file size limit: "database or disk is
// full" on a full disk; with a file size limit SQLite says "disk I/O
// error") or that was damaged after the program started, whose retry the
// participant refuses.
TEST(UnstoredAnswers, AreKeptBesideTheDatabaseAndFlagged) {
    struct Case {
        const char* what;
        bool full, damaged;
        int status;
        std::vector<std::vector<std::string>> ends;  // subject, played, logged, answers stored
        std::string told;
    };
    const Case cases[] = {
        {"stored", false, false, kExitNormal, {{"p17", "1", "1", "yes"}}, ""},
        {"database full",
         true,
         false,
         kExitDatabase,
         {{"p17", "1", "1", "no"}},
         "could not be stored in datSubject of the results database " + std::string() + "<db> (Error "},
        {"database damaged, retry refused",
         false,
         true,
         kExitDatabase,
         {},
         "could not be stored in datSubject of the results database <db>.\n"},
    };
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupText());
        std::filesystem::create_directory(dir.file("Conditions"));
        WriteFile(dir.file("Conditions/A.txt"), SetupText("MaxTrial = 1\r\n"));
        WriteFile(dir.file("Plan.txt"), "* = A\r\n");
        const std::string db = dir.file("Lorvane.mdb");
        CreateResultsDb(db);
        qputenv("WENDRICK_LINK_PORT", QByteArray::number(FreePort()));
        SetDataDir(QString::fromStdString(dir.path().string()));
        std::vector<int> statuses;
        SetEndProgramHandler([&](int status) { statuses.push_back(status); });
        ExperimentState state;
        state.EnvDelayInterval = state.UserDelayInterval = 1;
        ScriptedPrompter prompter;
        if (c.damaged) prompter.answers = {Answer::No};  // no retry
        rlimit before{};
        ::getrlimit(RLIMIT_FSIZE, &before);
        {
            Application app(Edition::Wendrick3, state, prompter);
            app.Main();
            if (c.damaged) WriteFile(db, "no longer a database");
            QTest::keyClicks(Child<QLineEdit>(*app.loginScreen(), ui::login::kNameBox), "p17");
            // A long field of study needs pages the database does not have.
            QTimer::singleShot(0, [] { AnswerDemographics(6000); });
            if (c.full) {
                rlimit limit = before;
                limit.rlim_cur = std::filesystem::file_size(db);
                ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            }
            Child<QPushButton>(*app.loginScreen(), ui::login::kStartButton)->click();
            ::setrlimit(RLIMIT_FSIZE, &before);
            if (!c.damaged) {
                ASSERT_TRUE(Eventually([&] { return app.taskWindow() != nullptr; }, 10000));
                app.taskWindow()->findChild<QPushButton*>(QLatin1String(ui::task::kSubmitButton))->click();
            }
            ASSERT_TRUE(Eventually([&] { return !statuses.empty(); }, 20000));
            EXPECT_EQ(statuses.front(), c.status);
        }
        SetEndProgramHandler(nullptr);
        SetDataDir(QString());

        EXPECT_EQ(Ends(dir.file("Runs.txt")), c.ends);
        const std::string kept = dir.file(kUnstoredAnswersFileName);
        if (c.told.empty()) {
            const auto rows = ReadRows(db, "datSubject");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][2].text, "A");  // the condition the plan gave
            EXPECT_FALSE(std::filesystem::exists(kept));
            continue;
        }
        if (!c.damaged) {
            EXPECT_TRUE(ReadRows(db, "datSubject").empty());
        }
        // One line under the header: the answers as given, the run's condition.
        const std::string text = ReadFile(kept);
        ASSERT_EQ(text.rfind(UnstoredAnswersHeaderLine() + "\r\n", 0), 0u) << text;
        const std::string line = text.substr(UnstoredAnswersHeaderLine().size() + 2);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        for (const std::string& field :
             {std::string("\tdatSubject\tSubject=p17\t"), std::string("\tCondition=A\t"),
              "\tMajor=" + std::string(6000, 'm') + "\t", std::string("\tGender=Male\tAge=25\t")})
            EXPECT_NE(line.find(field), std::string::npos) << field.substr(0, 40);
        // Told once, naming the database's failure and the file.
        std::vector<std::string> about;
        for (const auto& m : prompter.messages)
            if (m.text.find(kept) != std::string::npos) about.push_back(m.text);
        ASSERT_EQ(about.size(), 1u);
        std::string told = c.told;
        told.replace(told.find("<db>"), 4, db);
        EXPECT_NE(about[0].find(told), std::string::npos) << about[0];
    }
}

// Periods that Data.txt cannot take (here a file size limit reached during
// the run, as a full disk would) are counted: the end line records 5 played
// and 3 logged, and the export flags the run in runs.csv and on stderr.
TEST(LostPeriods, AreRecordedByTheProgramAndFlaggedByTheExport) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = 5\r\n"));
    // Earlier periods make Data.txt the larger file, so that the limit
    // stops its lines while the ledger's still fit.
    std::string log = PeriodLogHeaderLine() + "\r\n";
    for (int t = 1; t <= 20; ++t)
        log += "old\t\t" + std::to_string(t) +
               "\t2026-12-15\t10:00:00\t10:00:01\t0\t5\t0\t0\t0\t0\t2\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
    WriteFile(dir.file("Data.txt"), log);
    ProgramUnderTest program("wendrick4", dir.path());
    Client c = program.Connect();
    ASSERT_NE(c.Exchange("ENTRY-ID m01 VERSION BATCH\n").find("STATE TIME 0"), std::string::npos);
    const auto limit = [&](rlim_t bytes) {
        rlimit l{bytes, RLIM_INFINITY};
        return ::prlimit(program.pid(), RLIMIT_FSIZE, &l, nullptr) == 0;
    };
    for (int period = 1; period <= 5; ++period) {
        if (period == 3) {
            ASSERT_TRUE(limit(std::filesystem::file_size(dir.file("Data.txt"))));
        }
        if (period == 5) {
            ASSERT_TRUE(limit(RLIM_INFINITY));
        }
        ASSERT_NE(c.Exchange("DECISION UI 1 UO 1\n").find("STATE TIME " + std::to_string(period)), std::string::npos);
    }
    c.Send("QUIT\n");
    ASSERT_EQ(program.WaitForExit(), 0);
    EXPECT_NE(program.Stderr().find("Data.txt"), std::string::npos);  // the failure was told
    EXPECT_EQ(Ends(dir.file("Runs.txt")), (std::vector<std::vector<std::string>>{{"m01", "5", "3", ""}}));

    const std::string out = dir.file("out"), err = dir.file("export-err.txt");
    const std::string command =
        std::string(WENDRICK_BIN_DIR) + "/wendrick-export " + dir.path().string() + " --out " + out + " 2>" + err;
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(err);
    EXPECT_NE(ReadFile(err).find("2 of its 5 periods played could not be written to Data.txt"), std::string::npos)
        << ReadFile(err);
    const std::string runs = ReadFile(out + "/runs.csv");
    EXPECT_NE(runs.find(",Build,Condition,PeriodsLogged,LostPeriods,AnswersStored\r\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find(",3,2,\r\n"), std::string::npos) << runs;  // logged, lost, no answers
}

}  // namespace
