// A lab session as the experimenter prepares it, over the real programs:
// conditions given by the folder's plan across program restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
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

}  // namespace
