/*
 * Follows a setup from its lines to the login's settings. The first tests fix how a line is cut
 * into key and value and when the file is read, the next ones what the converted reads and the
 * login's readers refuse and how the message names the fault, and the last ones which settings a
 * good setup leaves in the state. Most setups come from SetupText, a complete setup in which
 * entries placed in front override the ones below. The readers run in the login's order,
 * LoadSettings first.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/EscapedText.h"
#include "core/SetupFile.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::SetupText;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

struct ReadCase {
    const char* name;
    std::string fileText;
    std::string key;
    // Empty for a missing key as well as for an empty value, since ReadSetupValue does not tell
    // them apart.
    std::string expected;
};

// The key is what stands before the first '=' less one character, and the value what follows it
// less one character, whatever those characters are. So "MaxTrial=100" has the key "MaxTria", and
// "MaxTrialx=y100" gives MaxTrial the value "100". Nothing is trimmed beyond that: further blanks
// stay part of the key or value.
TEST(SetupFileReader, CutsKeysAndValuesAroundTheFirstEqualsSign) {
    const ReadCase cases[] = {
        {"plain entry", "MaxTrial = 100\r\n", "MaxTrial", "100"},
        {"no blanks: key loses its last letter", "MaxTrial=100\r\n", "MaxTrial", ""},
        {"two blanks before '=': key keeps a blank", "MaxTrial  = 100\r\n", "MaxTrial", ""},
        {"any single character serves around '='", "MaxTrialx=y100\r\n", "MaxTrial", "100"},
        {"case-sensitive key", "maxtrial = 100\r\n", "MaxTrial", ""},
        {"first match wins", "MaxTrial = 7\r\nMaxTrial = 9\r\n", "MaxTrial", "7"},
        {"comment line skipped", "'MaxTrial = 7\r\nMaxTrial = 9\r\n", "MaxTrial", "9"},
        {"apostrophe elsewhere has no meaning", "MaxTrial = 7'x\r\n", "MaxTrial", "7'x"},
        {"value keeps trailing blanks", "MaxTrial = 7  \r\n", "MaxTrial", "7  "},
        {"value cut at the first '=' only", "Key = a = b\r\n", "Key", "a = b"},
        {"bare CR ends a line", "A = 1\rMaxTrial = 3\r", "MaxTrial", "3"},
        {"bare LF ends a line", "A = 1\nMaxTrial = 4\n", "MaxTrial", "4"},
        {"last line without line end", "A = 1\r\nMaxTrial = 5", "MaxTrial", "5"},
        {"line starting with '=' matches nothing", "= 5\r\n", "", ""},
        {"line without '=' skipped", "MaxTrial 100\r\nMaxTrial = 6\r\n", "MaxTrial", "6"},
        {"'=' at the line's end gives an empty value", "MaxTrial =\r\n", "MaxTrial", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("Setup.txt");
        WriteFile(path, c.fileText);
        // The same path is rewritten for each case, and the new SetupFile reads what was just
        // written.
        EXPECT_EQ(SetupFile(path).ReadSetupValue(c.key), c.expected) << c.name;
        // A setup held in memory is read by the same rules.
        EXPECT_EQ(SetupFile::FromText(c.fileText).ReadSetupValue(c.key), c.expected) << c.name << " (in memory)";
    }
}

TEST(SetupFileReader, MissingFileIsAConfigurationErrorNamingTheFile) {
    TempDir dir;
    // Constructing a SetupFile only stores the path, so a missing file shows at the first read and
    // not here.
    const SetupFile f(dir.file("Setup.txt"));
    try {
        f.ReadSetupValue("MaxTrial");
        FAIL() << "no error";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(std::string(e.what()), "Configuration failed");
        EXPECT_NE(e.messageText().find(dir.file("Setup.txt")), std::string::npos);
        // rfind with position 0 tests only the start of the text: the fixed title comes first and
        // the detail naming the file follows on the next line.
        EXPECT_EQ(e.messageText().rfind("Configuration failed\n", 0), 0u);
    }
}

TEST(SetupFileReader, IntegerKeysRoundHalfToEven) {
    // Halves go to the even neighbour, 12.5 to 12 but 13.5 to 14, and -0.5 becomes 0. Blanks
    // around the number and an exponent are accepted, as the value is read as a real number before
    // it is rounded.
    const std::pair<const char*, int> cases[] = {{"12.5", 12}, {"13.5", 14}, {"12.4", 12}, {"-0.5", 0},
                                                 {" 7 ", 7},   {"1e2", 100}, {"+3", 3}};
    TempDir dir;
    for (const auto& [text, expected] : cases) {
        WriteFile(dir.file("Setup.txt"), std::string("MaxTrial = ") + text + "\r\n");
        EXPECT_EQ(SetupFile(dir.file("Setup.txt")).ReadInt32("MaxTrial"), expected) << text;
    }
}

struct BadSetupCase {
    const char* name;
    std::string extraFirstLines;  // these win over the complete setup below
    std::string key;              // the key the message must name
    std::string value;            // the value the message must show ("" to skip)
};

// The setup below has MaxTrial = 5, so delays up to 7 are allowed and 8 is refused. 40000 is past
// the 32767 of a 16-bit key and 3000000000 past the 2147483647 of a 32-bit one. 32768 would fit
// its type but exceeds kMaxTrialLimit. 1e306 and -6e305 are finite numbers that overflow only when
// converted to drawing units.
TEST(SetupLoading, EveryUnusableSetupNamesItsKeyAndValue) {
    const BadSetupCase cases[] = {
        {"not a number", "MaxTrial = ten\r\n", "MaxTrial", "ten"},
        {"empty value", "InitialAmountInTank = \r\n", "InitialAmountInTank", ""},
        {"int16 overflow", "MaxNumberOfAScenarioType = 40000\r\n", "MaxNumberOfAScenarioType", "40000"},
        {"int32 overflow", "MaxTrial = 3000000000\r\n", "MaxTrial", "3000000000"},
        {"MaxTrial below 1", "MaxTrial = 0\r\n", "MaxTrial", "0"},
        {"negative delay", "inFlowDelayValue = -1\r\n", "inFlowDelayValue", "-1"},
        {"delay above MaxTrial + 2", "outFlowDelayValue = 8\r\n", "outFlowDelayValue", "8"},
        {"infinite value", "GoalLinePoisition = inf\r\n", "GoalLinePoisition", "inf"},
        {"hexadecimal text", "InitialBackOrder = 0x10\r\n", "InitialBackOrder", "0x10"},
        {"MaxTrial above 32767", "MaxTrial = 32768\r\n", "MaxTrial", "32768"},
        {"amount overflows in drawing units", "InitialAmountInTank = 1e306\r\n", "InitialAmountInTank", "1e306"},
        {"goal overflows in drawing units", "GoalLinePoisition = -6e305\r\n", "GoalLinePoisition", "-6e305"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir.file("Setup.txt"), SetupText(c.extraFirstLines));
        const SetupFile f(dir.file("Setup.txt"));
        ExperimentState s;
        try {
            // All three readers share one try block, so a case passes whichever of them refuses
            // the setup.
            LoadSettings(s, f);
            ReadDelaySchedules(s, f);
            BuildDelayChangeTrials(s);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(e.detail.find(c.key), std::string::npos) << c.name << ": " << e.detail;
            // The quotes are part of the text looked for, so an empty value has to appear as "" in
            // the message.
            EXPECT_NE(e.detail.find("\"" + c.value + "\""), std::string::npos) << c.name << ": " << e.detail;
        }
    }
}

TEST(SetupFileReader, SnapshotReadsTheFileOnce) {
    TempDir dir;
    const std::string path = dir.file("Setup.txt");
    // If the mark were kept, it would become part of the first key and MaxTrial would not be
    // found.
    WriteFile(path, "\xEF\xBB\xBFMaxTrial = 7\r\n");  // a UTF-8 byte-order mark is skipped
    const SetupFile snapshot = SetupFile(path).Snapshot();
    // From here on the file and the snapshot differ: the snapshot must keep answering 7 while a
    // plain SetupFile sees 9.
    WriteFile(path, "MaxTrial = 9\r\n");
    EXPECT_EQ(snapshot.ReadSetupValue("MaxTrial"), "7");
    EXPECT_EQ(SetupFile(path).ReadSetupValue("MaxTrial"), "9");
    // Even with the file gone the snapshot answers, because it looks keys up in the contents it
    // holds and does not open the path again.
    std::remove(path.c_str());
    EXPECT_EQ(snapshot.ReadSetupValue("MaxTrial"), "7");
}

TEST(SetupFileReader, ValuesInMessagesShowControlCharactersEscaped) {
    TempDir dir;
    // The zero byte is added as a character of its own; inside the literal it would end the string
    // there and the rest of the line would be lost.
    WriteFile(dir.file("Setup.txt"), SetupText(std::string("MaxTrial = 1") + '\0' + "\t2\r\n"));
    try {
        SetupFile(dir.file("Setup.txt")).ReadInt32("MaxTrial");
        FAIL() << "accepted";
    } catch (const ConfigurationError& e) {
        // The message must show the zero byte and the TAB as the visible texts \x00 and \t, so the
        // value cannot upset the display of the error.
        EXPECT_NE(e.detail.find("\"1\\x00\\t2\""), std::string::npos) << e.detail;
    }
}

TEST(SetupLoading, MissingKeyIsNamed) {
    TempDir dir;
    // MaxTrial is present and valid, so the first key LoadSettings misses is InitialAmountInTank.
    WriteFile(dir.file("Setup.txt"), "MaxTrial = 5\r\n");
    ExperimentState s;
    try {
        LoadSettings(s, SetupFile(dir.file("Setup.txt")));
        FAIL() << "accepted";
    } catch (const ConfigurationError& e) {
        EXPECT_NE(e.detail.find("InitialAmountInTank"), std::string::npos) << e.detail;
        EXPECT_NE(e.detail.find("missing"), std::string::npos) << e.detail;
    }
}

// A key whose line is written in another form is not read (the rule stays
// as it is), but the message names that line and what is wrong with it.
TEST(SetupLoading, AKeyWrittenInAnotherFormIsNamedWithItsLine) {
    struct Case {
        std::string line;
        // False for a line that is commented out and for MaxTrials, which is a different key:
        // neither is taken as an attempt to write MaxTrial.
        bool named;  // the message names the line
    };
    const Case cases[] = {
        {"MaxTrial=5", true}, {"MaxTrial  = 5", true},  {"maxtrial = 5", true},   {"  MaxTrial = 5", true},
        {"MAXTRIAL", true},   {"'MaxTrial = 5", false}, {"MaxTrials = 5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ExperimentState s;
        std::string text = SetupText();
        // Replaces the entry in place, so no valid MaxTrial line is left and the line number stays
        // that of the original entry. If SetupText ever stopped containing "MaxTrial = 5", replace
        // would throw std::out_of_range.
        text.replace(text.find("MaxTrial = 5"), std::string("MaxTrial = 5").size(), c.line);
        try {
            LoadSettings(s, SetupFile::FromText(text, "Setup.txt"));
            // FAIL leaves the whole test, so the remaining cases are not tried after an accepted
            // one.
            FAIL() << "accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(e.detail.find("the key MaxTrial is missing"), std::string::npos) << e.detail;
            const std::string named = "the line 2, \"" + c.line + "\", is not in the form \"MaxTrial = value\"";
            // Compared with c.named in both directions: the line has to appear in the cases marked
            // true and must be absent in the others. The expected text is escaped in the same way
            // as the message.
            EXPECT_EQ(e.detail.find(EscapeControlCharacters(named)) != std::string::npos, c.named) << e.detail;
        }
    }
}

TEST(SetupLoading, FillsSettingsFixedParametersAndDelaySchedules) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"),
              SetupText("inFlowDelayValue = 3\r\ninFlowDelayLength = 4\r\nInitialBackOrder = 6\r\n"));
    const SetupFile f(dir.file("Setup.txt"));
    ExperimentState s;
    // A leftover trial number, which must be back at 0 after the readers have run.
    s.CurrentTrial = 9;
    LoadSettings(s, f);
    ReadDelaySchedules(s, f);
    BuildDelayChangeTrials(s);
    ReadExitSettings(s, f);
    EXPECT_EQ(s.MaxTrial, 5);
    EXPECT_EQ(s.InitialAmountInTank, 2);
    EXPECT_EQ(s.GoalAmount, 4);
    EXPECT_EQ(s.InitialBackOrder, 6);
    EXPECT_EQ(s.MaxNumberOfAScenarioType, 100);
    EXPECT_EQ(s.StandardPayment, 5.0);
    EXPECT_EQ(s.PeriodBonus, 0.05);
    EXPECT_EQ(s.GoalUpperBound, 0.1);
    EXPECT_EQ(s.GoalLowerBound, 0.1);
    EXPECT_EQ(s.NumberOfMarks, 10);
    EXPECT_EQ(s.UnitName, "Gallons");
    EXPECT_EQ(s.UserMvInterval, 1);
    EXPECT_EQ(s.EnvMvInterval, 1);
    EXPECT_EQ(s.CurrentTrial, 0);
    EXPECT_EQ(s.InDelayStageCount, 1);
    // One delay stage, followed by an entry of 0.
    ASSERT_EQ(s.inFlowDelayValue.size(), 2u);
    EXPECT_EQ(s.inFlowDelayValue[0], 3);
    EXPECT_EQ(s.inFlowDelayValue[1], 0);
    // The delay in force at the start is that of the first stage, so it equals
    // inFlowDelayValue[0].
    EXPECT_EQ(s.inFlowTPAfter, 3);
    EXPECT_EQ(s.outFlowTPAfter, 2);
    // One entry more than MaxNumberOfAScenarioType, which is 100 here. The first change comes at
    // trial 4, the length of the only stage, and the next entry stays 0.
    ASSERT_EQ(s.InDelayChangeTrial.size(), 101u);
    EXPECT_EQ(s.InDelayChangeTrial[0], 4);
    EXPECT_EQ(s.InDelayChangeTrial[1], 0);
    EXPECT_EQ(s.OutDelayChangeTrial[0], 0);
    // SetupText has neither exit key, so the defaults apply and no error is raised, unlike a
    // missing key in LoadSettings.
    EXPECT_EQ(s.ExitUserName, "experimenter");
    EXPECT_EQ(s.ExitPassword, "Pelm");
}

TEST(SetupLoading, ExitCredentialsAreOptionalSettings) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText("ExitUserName = lab\r\nExitPassword = S3cret\r\n"));
    ExperimentState s;
    // Works on a fresh state: these settings do not depend on the other readers having run.
    ReadExitSettings(s, SetupFile(dir.file("Setup.txt")));
    EXPECT_EQ(s.ExitUserName, "lab");
    EXPECT_EQ(s.ExitPassword, "S3cret");
}

// Only a delay of exactly 1 is refused, and only with an order that is not 0; delays 0 and 2 pass.
// Each order is checked against its own side, the back order against inFlowTPAfter and the forward
// discharge against outFlowTPAfter.
TEST(SetupCheck, RefusesAnInitialOrderWithADelayOfOne) {
    struct Case {
        double backOrder, forward;
        int inDelay, outDelay;
        bool passes;
    } cases[] = {
        {10, 0, 1, 2, false}, {10, 0, 2, 2, true}, {0, 0, 1, 1, true},
        {0, 3, 2, 1, false},  {0, 3, 2, 0, true},  {10, 0, 0, 2, true},
    };
    for (const auto& c : cases) {
        // The check looks at the state alone, so the four fields are set by hand and no file is
        // needed.
        ExperimentState s;
        s.InitialBackOrder = c.backOrder;
        s.InitialForwardDischarge = c.forward;
        s.inFlowTPAfter = static_cast<std::int16_t>(c.inDelay);
        s.outFlowTPAfter = static_cast<std::int16_t>(c.outDelay);
        EXPECT_EQ(SetupCheckPasses(s), c.passes)
            << c.backOrder << " " << c.forward << " " << c.inDelay << " " << c.outDelay;
    }
}

TEST(SetupLoading, EditedFileTakesEffectAtTheNextRead) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText());
    const SetupFile f(dir.file("Setup.txt"));
    ExperimentState s;
    LoadSettings(s, f);
    EXPECT_EQ(s.MaxTrial, 5);
    // The text still holds MaxTrial = 5 further down; the 8 wins because it comes first. The same
    // SetupFile object sees the change since it is not a snapshot and reads the file anew.
    WriteFile(dir.file("Setup.txt"), SetupText("MaxTrial = 8\r\n"));
    LoadSettings(s, f);
    EXPECT_EQ(s.MaxTrial, 8);
}

}  // namespace
