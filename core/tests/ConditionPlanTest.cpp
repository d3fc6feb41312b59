// Conditions by plan: which setup a login plays, the turn of the "*" line
// kept in its file, and the plans that are refused with file and line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/ConditionPlan.h"
#include "core/SetupFile.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

// A data folder with the setup files of conditions A, B and C.
struct Folder {
    // The three setup files are left empty: these tests look at which path is chosen, not at what
    // a setup holds, and a condition only needs its file to be there.
    Folder() {
        std::filesystem::create_directory(dir.file("Conditions"));
        for (const char* c : {"A", "B", "C"}) WriteFile(dir.file(std::string("Conditions/") + c + ".txt"), "");
    }
    std::string path() const { return dir.path().string(); }
    void Plan(const std::string& text) const { WriteFile(dir.file("Plan.txt"), text); }
    // What a login plays, taking the turn as a run's start does.
    std::string Play(const std::string& login) const {
        // ChooseSetup alone writes no turn; the choice becomes lasting only when RecordTurn is
        // called with it. A listed login or one that already has its turn comes back with newTurn
        // false, so playing again adds no line.
        const ConditionChoice c = ChooseSetup(path(), login);
        if (c.newTurn) {
            // An empty string from RecordTurn means the turn was recorded. EXPECT is needed here
            // because ASSERT returns without a value, which a function returning a string cannot
            // do.
            EXPECT_EQ(RecordTurn(path(), login, c), "");
        }
        return c.condition;
    }
    TempDir dir;
};

TEST(ConditionPlan, ListedNamesNamesInTurnAndTheRestOnSetupTxt) {
    struct Case {
        const char* what;
        std::string plan;  // empty: no Plan.txt
        // A login that falls back to Setup.txt has an empty condition and an empty source. The
        // setup path is given relative to the data folder.
        std::string login, condition, setup, source;
    };
    const Case cases[] = {
        {"no plan", "", "P01", "", "Setup.txt", ""},
        {"a listed name", "' session 3\r\nP01 = B\r\nP02 = C\r\n", "P01", "B", "Conditions/B.txt", "Plan.txt line 2"},
        {"blanks around = do not matter", "P01=C\n  P02   =   A  \n", "P02", "A", "Conditions/A.txt",
         "Plan.txt line 2"},
        {"a name the plan leaves out", "P01 = B\r\n", "P09", "", "Setup.txt", ""},
        {"names are looked up as typed", "P01 = B\r\n", "p01", "", "Setup.txt", ""},
        {"a name with =", "a=b = C\r\n", "a=b", "C", "Conditions/C.txt", "Plan.txt line 1"},
        {"a listed name before the turn", "* = A, B\r\nP01 = C\r\n", "P01", "C", "Conditions/C.txt", "Plan.txt line 2"},
        {"the first in turn", "P01 = C\r\n* = B, A\r\n", "P07", "B", "Conditions/B.txt", "Plan.txt line 2, in turn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, so no plan or turn record carries over to the next
        // one.
        Folder f;
        if (!c.plan.empty()) f.Plan(c.plan);
        const ConditionChoice choice = ChooseSetup(f.path(), c.login);
        EXPECT_EQ(choice.condition, c.condition);
        EXPECT_EQ(choice.setupPath, f.path() + "/" + c.setup);
        EXPECT_EQ(choice.source, c.source);
    }
}

TEST(ConditionPlan, TheTurnGoesRoundAndANameKeepsItsCondition) {
    Folder f;
    f.Plan("P00 = C\r\n* = A, B, C\r\n");
    std::vector<std::string> got;
    // P00 is listed and uses up no place in the turn, so P03 after it still gets C. P04 wraps
    // round to A, P02 comes back to its recorded B, and P05 takes the next place, B.
    for (const char* login : {"P01", "P02", "P00", "P03", "P04", "P02", "P05"}) got.push_back(f.Play(login));
    EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "C", "A", "B", "B"}));
    // A login that goes no further than the choice takes no turn.
    EXPECT_EQ(ChooseSetup(f.path(), "P06").condition, "C");
    // P06 and P07 are both offered C, because neither choice was recorded. Whichever is played
    // first takes it: P07 gets C and P06 then moves on to A.
    EXPECT_EQ(ChooseSetup(f.path(), "P07").condition, "C");
    EXPECT_EQ(f.Play("P07"), "C");
    EXPECT_EQ(f.Play("P06"), "A");
    // The turns, one line each, under a comment that says how to begin again.
    const std::string turns = ReadFile(f.dir.file("PlanTurns.txt"));
    // The first line is the comment, so the comparison starts after its line end. P00 has no line
    // because the plan lists it, and P02 has one line although it played twice.
    EXPECT_EQ(turns.substr(turns.find("\r\n") + 2),
              "A\tP01\r\nB\tP02\r\nC\tP03\r\nA\tP04\r\nB\tP05\r\nC\tP07\r\nA\tP06\r\n");
    EXPECT_EQ(turns[0], '\'');
    const ConditionChoice back = ChooseSetup(f.path(), "P05");
    EXPECT_EQ(back.source, "PlanTurns.txt line 6");
    EXPECT_FALSE(back.newTurn);
    // Deleting the file begins the turn again.
    std::filesystem::remove(f.dir.file("PlanTurns.txt"));
    EXPECT_EQ(f.Play("P08"), "A");
}

// The login P09 is listed in none of these plans, yet each plan is refused: the whole plan is
// checked, not just the line that applies to the login. One wrong entry therefore stops every
// login, not only the participant it names.
TEST(ConditionPlan, UnsafeOrUnknownConditionsAndMalformedPlansAreRefused) {
    struct Case {
        const char* what;
        // A function rather than a plan text, since some cases need a folder in place of a file,
        // or a turn record beside the plan.
        std::function<void(const Folder&)> make;
        // Looked for anywhere in the detail, so a case may stop short of the rest of the message.
        std::string says;  // the message, after "Plan.txt line N" or the like
    };
    const Case cases[] = {
        {"a condition without its file", [](const Folder& f) { f.Plan("P01 = A\r\nP02 = D\r\n"); },
         "Plan.txt line 2: the condition \"D\" has no setup file "},
        {"an unknown condition in the turn", [](const Folder& f) { f.Plan("* = A, Slow\r\n"); },
         "Plan.txt line 1: the condition \"Slow\" has no setup file "},
        {"a path", [](const Folder& f) { f.Plan("P01 = ../Setup\r\n"); },
         "Plan.txt line 1: the condition \"../Setup\" is not a plain name"},
        {"a separator", [](const Folder& f) { f.Plan("P01 = A/B\r\n"); },
         "Plan.txt line 1: the condition \"A/B\" is not a plain name"},
        {"a hidden name", [](const Folder& f) { f.Plan("P01 = .A\r\n"); },
         "Plan.txt line 1: the condition \".A\" is not a plain name"},
        {"blanks inside", [](const Folder& f) { f.Plan("P01 = A B\r\n"); },
         "Plan.txt line 1: the condition \"A B\" is not a plain name"},
        {"no condition", [](const Folder& f) { f.Plan("P01 =\r\n"); },
         "Plan.txt line 1: the condition \"\" is not a plain name"},
        {"an empty place in the turn", [](const Folder& f) { f.Plan("* = A,,B\r\n"); },
         "Plan.txt line 1: the condition \"\" is not a plain name"},
        {"too long", [](const Folder& f) { f.Plan("P01 = " + std::string(65, 'A') + "\r\n"); }, "is not a plain name"},
        {"no =", [](const Folder& f) { f.Plan("' plan\r\nP01 A\r\n"); },
         "Plan.txt line 2, \"P01 A\", is not in the form \"login = condition\""},
        {"no login", [](const Folder& f) { f.Plan(" = A\r\n"); }, "Plan.txt line 1, \" = A\", is not in the form"},
        {"a name twice", [](const Folder& f) { f.Plan("P01 = A\r\nP02 = B\r\nP01 = B\r\n"); },
         "Plan.txt line 3: \"P01\" is given a condition on line 1 already"},
        {"two turns", [](const Folder& f) { f.Plan("* = A\r\n* = B\r\n"); },
         "Plan.txt line 2: a second \"*\" line; line 1 gives the conditions in turn already"},
        {"a folder as the plan", [](const Folder& f) { ::mkdir(f.dir.file("Plan.txt").c_str(), 0755); },
         "Plan.txt is not a regular file: "},
        {"a folder as a condition's file",
         [](const Folder& f) {
             ::mkdir(f.dir.file("Conditions/D.txt").c_str(), 0755);
             // The name D.txt exists but is a folder, which has a message of its own, apart from
             // the one for a missing setup file.
             f.Plan("P01 = D\r\n");
         },
         "Plan.txt line 1: the setup file of the condition \"D\" is not a regular file: "},
        {"a turn record that was edited",
         [](const Folder& f) {
             // The plan is valid here. The fault is in the record, where a blank stands in place
             // of the TAB between condition and login.
             f.Plan("* = A, B\r\n");
             WriteFile(f.dir.file("PlanTurns.txt"), "A P01\r\n");
         },
         "PlanTurns.txt line 1, \"A P01\", is not a condition, a TAB and a login name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        c.make(f);
        try {
            ChooseSetup(f.path(), "P09");
            // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on to the
            // remaining cases.
            ADD_FAILURE() << "not refused";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(e.detail.find(c.says), std::string::npos) << e.detail;
        }
    }
}

TEST(ConditionPlan, PlainConditionNames) {
    // Letters, digits, '-' and '_' pass, also with '-' in front.
    for (const char* name : {"A", "slow", "fast-2", "delay_3", "-x", "X_-"}) EXPECT_TRUE(IsPlainConditionName(name));
    // A dot is refused anywhere in the name, so "v1.2" fails along with "." and "..". The name
    // becomes a file name under Conditions, which is why separators must not get through.
    for (const char* name : {"", ".", "..", ".x", "v1.2", "a/b", "a\\b", "a b", "a:b", "ä", "a\tb"})
        EXPECT_FALSE(IsPlainConditionName(name)) << name;
}

}  // namespace
