// The real programs over real TCP on loopback, driven as a model client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/SetupFile.h"
#include "recording/PeriodLog.h"
#include "simulation/PeriodCycle.h"
#include "testsupport/LoggedInRun.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Goal 4, start 2, both delays 2, no initial orders, three periods.
std::string ExchangeSetup(int maxTrial = 3) {
    return "' test\r\nMaxTrial = " + std::to_string(maxTrial) +
           "\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
           "InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\ninFlowDelayValue = 2\r\n"
           "inFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n";
}

struct Lab {
    explicit Lab(const std::string& programName, const std::string& setup = ExchangeSetup()) {
        WriteFile(dir.file("Setup.txt"), setup);
        // wendrick3 does not start without its results database.
        if (programName == "wendrick3") CreateResultsDb(dir.file("Lorvane.mdb"));
        program.emplace(programName, dir.path());
    }
    TempDir dir;
    std::optional<ProgramUnderTest> program;
};

const char* kInitial = "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1";
const char* kBadDecision4 =
    "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
const char* kBadDecision3 =
    "Bad decision format. Format: [decision] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";

TEST(ModelLink, Wendrick4RunFromLoginToEndProgramAndAgain) {
    Lab lab("wendrick4");
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    EXPECT_EQ(c.Exchange("DECISION UI 3 UO 1 EI 2 EO 1\n"),
              "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
    EXPECT_EQ(c.Exchange("DECISION UI 2 UO 2 EI 1.5 EO 0\n"),
              "STATE TIME 2 GOAL 04.00 AMOUNT 06.50 EI 01.500 EO 00.000 UI 03.000 UO 01.000");
    EXPECT_EQ(c.Exchange("HELLO THERE\n"), std::string(kBadDecision4) + "HELLO THERE");
    EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n"),
              "STATE TIME 3 GOAL 04.00 AMOUNT 06.50 EI 00.000 EO 00.000 UI 02.000 UO 02.000");
    EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n"), "END_PROGRAM");
    EXPECT_EQ(c.Exchange("DECISION UI 5 UO 5\n"), "END_PROGRAM");
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    // NONBATCH: replies wrapped; one period takes about four seconds, so the
    // run is only started here.
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION NONBATCH\n"), std::string("(") + kInitial + ")");
    c.Send("QUIT\n");
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(lab.program->WaitForExit(), 0);

    // Three periods logged, after one header line.
    const std::string log = ReadFile(lab.dir.file("Data.txt"));
    EXPECT_EQ(log.rfind(PeriodLogHeaderLine() + "\r\n", 0), 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
}

TEST(ModelLink, Wendrick3RunRepliesPlain) {
    Lab lab("wendrick3");
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH KELO\n"), kInitial);
    EXPECT_EQ(c.Exchange("DECISION UI 3 UO 1 EI 2 EO 1\n"),
              "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
    EXPECT_EQ(c.Exchange("HELLO THERE\n"), std::string(kBadDecision3) + "HELLO THERE");
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    EXPECT_EQ(c.Exchange("ENTRY-ID m02 VERSION NONBATCH\n"), kInitial);
    // One NONBATCH period: each of its two phases is held on screen for about
    // two seconds before the report comes.
    EXPECT_EQ(c.Exchange("DECISION UI 1 EO 0.5\n"),
              "STATE TIME 1 GOAL 04.00 AMOUNT 01.50 EI 00.000 EO 00.500 UI 00.000 UO 00.000");
    c.Send("QUIT\n");
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

TEST(ModelLink, LoginRepliesAndIgnoredMessages) {
    Lab lab("wendrick4");
    Client c = lab.program->Connect();
    const std::string bad = "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:";
    // No space: no reply at all; the next message is answered normally.
    c.Send("HELLO\n");
    ASSERT_TRUE(c.TakenIn());
    EXPECT_TRUE(c.Silent(300));
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION batch\n"), bad + "ENTRY-ID m01 VERSION batch");
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION\n"), bad + "ENTRY-ID m01 VERSION");
    // CR LF leaves the CR in the last word: BATCH\r is no run mode.
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\r\n"), bad + "ENTRY-ID m01 VERSION BATCH\r");
    EXPECT_EQ(c.Exchange("ENTRY-ID m\x01"
                         "1 VERSION BATCH\n"),
              bad +
                  "ENTRY-ID m\x01"
                  "1 VERSION BATCH");
    // A TAB at the end of the buffer ends a message like LF.
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH KELO\t"), std::string("(") + kInitial + ")");
    // After login: a bare DECISION is ignored; "DECISION " submits zeros.
    c.Send("DECISION\n");
    ASSERT_TRUE(c.TakenIn());
    EXPECT_TRUE(c.Silent(300));
    EXPECT_EQ(c.Exchange("DECISION \n"),
              "(STATE TIME 1 GOAL 04.00 AMOUNT 02.00 EI 00.000 EO 00.000 UI 00.000 UO 00.000)");
    // "QUIT" with CR LF is not a quit: no space, so it is ignored.
    c.Send("QUIT\r\n");
    ASSERT_TRUE(c.TakenIn());
    EXPECT_TRUE(c.Silent(300));
    EXPECT_TRUE(lab.program->Running());
    // A quoted QUIT from a logged-in client ends the program without a reply.
    c.Send("\"QUIT\"\n");
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

TEST(ModelLink, SplitMessagesDisconnectsAndSecondClients) {
    Lab lab("wendrick4");
    {
        Client c = lab.program->Connect();
        EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
        // One message sent in two pieces.
        c.Send("DECISION UI 3 U");
        ASSERT_TRUE(c.TakenIn());
        EXPECT_TRUE(c.Silent(200));
        EXPECT_EQ(c.Exchange("O 1 EI 2 EO 1\n"),
                  "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
        // A second client is not served while this one is connected.
        Client second;
        const bool connected = second.Connect(lab.program->port());
        if (connected) {
            second.Send("ENTRY-ID x VERSION BATCH\n");
            EXPECT_FALSE(second.ReadLine(500).has_value());
        }
        EXPECT_EQ(c.Exchange("DECISION UI 1\n"),
                  "STATE TIME 2 GOAL 04.00 AMOUNT 05.00 EI 00.000 EO 00.000 UI 03.000 UO 01.000");
    }
    // The client went away mid-run; a new client logs in and gets a new run.
    Client again = lab.program->Connect();
    EXPECT_EQ(again.Exchange("ENTRY-ID m02 VERSION BATCH\n"), kInitial);
    EXPECT_EQ(again.Exchange("DECISION UI 1 EI 1\n"),
              "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 01.000 EO 00.000 UI 00.000 UO 00.000");
    again.Send("QUIT\n");
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

TEST(ModelLink, ResetInTheMiddleOfARunStartsAgainFromPeriodZero) {
    Lab lab("wendrick4");
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    c.Exchange("DECISION UI 3 UO 1 EI 2 EO 1\n");
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    EXPECT_EQ(c.Exchange("DECISION UI 3 UO 1 EI 2 EO 1\n"),
              "STATE TIME 1 GOAL 04.00 AMOUNT 03.00 EI 02.000 EO 01.000 UI 00.000 UO 00.000");
    // A reset before any login, and a reset right after another.
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    c.Send("QUIT\n");
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

TEST(ModelLink, OverlongPartialMessageDropsTheClient) {
    Lab lab("wendrick4");
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    c.Send(std::string(70 * 1024, 'x'));
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_TRUE(lab.program->Running());
    Client again = lab.program->Connect();
    EXPECT_EQ(again.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
}

TEST(ModelLink, MissingSetupFileEndsTheProgramWithConfigurationFailed) {
    TempDir dir;  // no Setup.txt in it
    ProgramUnderTest program("wendrick4", dir.path());
    Client c = program.Connect();
    c.Send("ENTRY-ID m01 VERSION BATCH\n");
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(program.WaitForExit(), 1);  // a failure end, for scripts to see
    // Without a display the message box "Configuration failed" / "ERROR"
    // goes to stderr, its second line naming the file that is missing.
    const std::string setupPath = (dir.path() / "Setup.txt").string();
    EXPECT_NE(program.Stderr().find("ERROR: Configuration failed\nSetup.txt was not found: " + setupPath + "\n"),
              std::string::npos)
        << program.Stderr();
}

// A whole BATCH run over the link against the same run in process.
TEST(ModelLink, BatchRunLogMatchesTheEngineLineByLine) {
    const int periods = 40;
    const std::string setup =
        "MaxTrial = 40\r\nInitialAmountInTank = 3.3\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 6\r\n"
        "InitialForwardDischarge = 1.5\r\nMaxNumberOfAScenarioType = 10\r\ninFlowDelayValue = 4\r\n"
        "inFlowDelayLength = 0\r\noutFlowDelayValue = 3\r\noutFlowDelayLength = 0\r\n";
    std::vector<std::string> decisions;
    for (int t = 1; t <= periods; ++t) {
        decisions.push_back("DECISION UI " + std::to_string((t * 7) % 5 * 0.35) + " UO " +
                            std::to_string((t * 3) % 4 * 0.4) + " EI " + std::to_string((t % 3) * 0.25) + " EO " +
                            (t % 7 == 0 ? "-1" : std::to_string((t % 2) * 0.3)));
    }
    Lab lab("wendrick4", setup);
    Client c = lab.program->Connect();
    ASSERT_EQ(c.Exchange("ENTRY-ID m07 VERSION BATCH\n"),
              "STATE TIME 0 GOAL 04.00 AMOUNT 03.30 EI -1 EO -1 UI -1 UO -1");
    std::vector<std::string> reports;
    for (const auto& d : decisions) reports.push_back(c.Exchange(d + "\n"));
    EXPECT_EQ(c.Exchange("DECISION UI 1\n"), "END_PROGRAM");
    c.Send("QUIT\n");
    ASSERT_EQ(lab.program->WaitForExit(), 0);

    // The same run in process: the login's readers, the run's start, then the
    // period function with the same decisions.
    ExperimentState s =
        LoggedInRun(lab.dir.file("Setup.txt"), {.subjectId = "m07", .version = "BATCH", .stepIntervalMs = 1});
    LoadRunNumbers(s);
    std::vector<std::string> expectedLines;
    for (const auto& d : decisions) {
        Decision md;
        const auto words = [&] {
            std::vector<std::string> w;
            std::string cur;
            for (char ch : d.substr(9) + " ") {
                if (ch == ' ') {
                    w.push_back(cur);
                    cur.clear();
                } else
                    cur += ch;
            }
            return w;
        }();
        for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
            const double v = std::stod(words[i + 1]);
            if (words[i] == "UI") md.userInflow = v;
            if (words[i] == "UO") md.userOutflow = v;
            if (words[i] == "EI") md.envInflow = v;
            if (words[i] == "EO") md.envOutflow = v;
        }
        Outcome o;
        ASSERT_EQ(PlayPeriod(s, md, o), Verdict::Played);
        expectedLines.push_back(PeriodLogDataLine(s, {2000, 1, 1}));
    }

    const std::string log = ReadFile(lab.dir.file("Data.txt"));
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(log.substr(start, end - start));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(periods) + 1);
    EXPECT_EQ(lines[0], PeriodLogHeaderLine());
    auto withoutClock = [](const std::string& line) {
        std::vector<std::string> cols;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            cols.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (cols.size() == 22) cols.erase(cols.begin() + 3, cols.begin() + 6);  // date, start and end time
        return cols;
    };
    ASSERT_EQ(expectedLines.size(), static_cast<std::size_t>(periods));
    for (int t = 0; t < periods; ++t) {
        EXPECT_EQ(withoutClock(lines[t + 1]), withoutClock(expectedLines[t])) << "period " << t + 1;
        EXPECT_EQ(reports[t].rfind("STATE TIME " + std::to_string(t + 1) + " ", 0), 0u) << reports[t];
    }
}

// A period's line is in the period log before its state report goes out, so
// a program killed right after a reply has the reported period on disk. A
// decision that would overflow the stock is refused and changes nothing.
TEST(ModelLink, EachReportedPeriodIsAlreadyLoggedAndOverflowsAreRefused) {
    Lab lab("wendrick4", ExchangeSetup(5));
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    auto lines = [&] {
        const std::string log = ReadFile(lab.dir.file("Data.txt"));
        return std::count(log.begin(), log.end(), '\n');
    };
    EXPECT_EQ(lines(), 1);  // the header
    for (int t = 1; t <= 3; ++t) {
        const std::string reply = c.Exchange("DECISION UI 1 UO 1 EI 0.5 EO 0.25\n");
        EXPECT_EQ(reply.rfind("STATE TIME " + std::to_string(t) + " ", 0), 0u) << reply;
        EXPECT_EQ(lines(), t + 1) << "period " << t;
    }
    const std::string overflow = "DECISION UI 1e308 UO 0 EI 1e308 EO 0";
    EXPECT_EQ(c.Exchange(overflow + "\n"), kBadDecision4 + overflow);
    EXPECT_EQ(lines(), 4);
    EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n").rfind("STATE TIME 4 GOAL 04.00 AMOUNT ", 0), 0u);
    c.Send("QUIT\n");
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

// Decisions that arrive while a NONBATCH period is on screen are held until
// it closes, up to a fixed number; the ones beyond get the bad-decision reply
// at once instead of growing the program's memory.
TEST(ModelLink, HeldDecisionsAreBounded) {
    Lab lab("wendrick4", ExchangeSetup(20));
    Client c = lab.program->Connect();
    EXPECT_EQ(c.Exchange("ENTRY-ID m01 VERSION NONBATCH\n"), std::string("(") + kInitial + ")");
    // Text that reaches the program in one read is taken as one message, so
    // each decision waits for the program to take in the one before.
    ASSERT_TRUE(c.Send("DECISION UI 1 UO 1\n"));  // opens period 1, on screen for about four seconds
    ASSERT_TRUE(c.TakenIn());
    EXPECT_TRUE(c.Silent(50));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(c.Send("DECISION UI 2 UO 2\n"));
        ASSERT_TRUE(c.TakenIn()) << "held decision " << i + 1;
        EXPECT_TRUE(c.Silent(50)) << "held decision " << i + 1;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(c.Exchange("DECISION UI 3 UO 3\n"), std::string("(") + kBadDecision4 + "DECISION UI 3 UO 3)");
    EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "(SIMULATION_RESETED)");
    c.Send("QUIT\n");
    EXPECT_EQ(lab.program->WaitForExit(), 0);
}

// After a BATCH report the program looks for the client's next message for a
// moment before it returns to its event loop. Whatever the client does right
// after a report is taken in as it would be at any other time.
TEST(ModelLink, WhatABatchClientSendsRightAfterAReportIsTakenInAsAnyMessage) {
    const std::string period2 = "STATE TIME 2 GOAL 04.00 AMOUNT 03.00 EI 00.000 EO 00.000 UI 01.000 UO 00.000";
    struct Case {
        const char* name;
        std::function<void(Client&, Lab&)> after;  // what follows period 1's report
        int loggedPeriods;
    } cases[] = {
        {"the next decision at once", [&](Client& c, Lab&) { EXPECT_EQ(c.Exchange("DECISION UI 0 UO 0\n"), period2); },
         2},
        {"the next decision in two pieces",
         [&](Client& c, Lab&) {
             ASSERT_TRUE(c.Send("DECISION UI 0 "));
             ASSERT_TRUE(c.TakenIn());
             EXPECT_TRUE(c.Silent(50));
             EXPECT_EQ(c.Exchange("UO 0\n"), period2);
         },
         2},
        {"a reset at once",
         [&](Client& c, Lab&) {
             EXPECT_EQ(c.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
             EXPECT_EQ(c.Exchange("ENTRY-ID m02 VERSION BATCH\n"), kInitial);
         },
         1},
        {"gone at once",
         [&](Client& c, Lab& lab) {
             c.Close();
             Client next = lab.program->Connect();
             EXPECT_EQ(next.Exchange("ENTRY-ID m02 VERSION BATCH\n"), kInitial);
         },
         1},
        {"QUIT at once",
         [&](Client& c, Lab& lab) {
             ASSERT_TRUE(c.Send("QUIT\n"));
             EXPECT_EQ(lab.program->WaitForExit(), 0);
         },
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Lab lab("wendrick4");
        Client c = lab.program->Connect();
        ASSERT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
        ASSERT_EQ(c.Exchange("DECISION UI 1 UO 0\n"),
                  "STATE TIME 1 GOAL 04.00 AMOUNT 02.00 EI 00.000 EO 00.000 UI 00.000 UO 00.000");
        k.after(c, lab);
        const std::string log = ReadFile(lab.dir.file("Data.txt"));
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + k.loggedPeriods);
        const std::string said = lab.program->Stderr();
        for (const char* fault : {"Sanitizer", "runtime error", "model link"})
            EXPECT_EQ(said.find(fault), std::string::npos) << said;
    }
}

}  // namespace
