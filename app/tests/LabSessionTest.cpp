// A lab session as the experimenter prepares it, over the real programs:
// conditions given by the folder's plan across program restarts, and a
// participant PC whose model link is switched off.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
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

}  // namespace
