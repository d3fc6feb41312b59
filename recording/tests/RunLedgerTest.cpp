/*
 * Pins down the tab-separated run ledger from both sides: the bytes an append puts on disk and
 * what the readers get back. StartLine supplies the sample record, which tests either append
 * through RunLedger or turn into text with RunLedgerText, then cut, edit or join by hand into
 * ledgers of other shapes. ReadRunLedger returns the whole contents with warnings and an error,
 * while RunLedgerReader steps line by line and looks fields up by column name. Tests that touch
 * the disk each work in their own TempDir, so they share no files.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "recording/RunLedger.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

// The subject holds a TAB on purpose: it is also the column separator, so written unchanged it
// would push the later fields one column along. The time counts seconds since midnight: 14 * 3600
// + 5 * 60 + 9 = 50709, written as 14:05:09. isStart keeps its default, which the tests rely on to
// get a start line.
RunLedgerLine StartLine() {
    RunLedgerLine l;
    l.id = {"0123456789abcdef0123456789abcdef", "wendrick4", "pc1", "m\t01", "BATCH"};
    l.date = {2026, 12, 15};
    l.time = {14 * 3600 + 5 * 60 + 9};
    l.dataBytes = 242;
    l.setup = {"100", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
    l.build = "1.0.0+abc1234";
    l.condition = "slow";
    return l;
}

TEST(RunLedger, LinesAreWrittenOnceEachAndReadBack) {
    TempDir dir;
    const RunLedger ledger(dir.file("Runs.txt"));
    RunLedgerLine start = StartLine();
    // The copy still carries the setup, build and condition, so their blanks on the written end
    // line show that the writer drops them itself.
    RunLedgerLine end = start;
    end.isStart = false;
    end.dataBytes = 320;
    end.periods = 1;
    end.totalBonus = "5.05";
    end.ending = RunEnding::ClientLost;
    end.periodsPlayed = 2;
    end.answersStored = "no";
    // Append reports failure through its return value; an empty string means the line was written.
    ASSERT_EQ(ledger.Append(start), "");
    ASSERT_EQ(ledger.Append(end), "");

    // One header, CR LF endings, a TAB in a name made a blank, the setup,
    // the build and the condition on the start line only and the outcome on
    // the end line only.
    const std::string empty3 = "\t\t\t";
    // On the end line the ten TABs after 320 stand for the ten empty setup columns, and the TAB
    // before the 1 then opens Periods. Blank columns keep their TABs, so start and end lines have
    // the same number of columns.
    EXPECT_EQ(ReadFile(dir.file("Runs.txt")),
              RunLedgerHeaderLine() + "\r\n" +
                  "0123456789abcdef0123456789abcdef\tstart\twendrick4\tpc1\tm 01\tBATCH\t2026-12-15\t14:05:09\t242\t"
                  "100\t2\t4\t0\t0\t100\t2\t0\t2\t0" +
                  empty3 + "\t1.0.0+abc1234\tslow" + empty3 + "\r\n" +
                  "0123456789abcdef0123456789abcdef\tend\twendrick4\tpc1\tm 01\tBATCH\t2026-12-15\t14:05:09\t320" +
                  std::string(10, '\t') + "\t1\t5.05\tclient-lost\t\t\t2\t1\tno\r\n");
    // The search text has a TAB on both sides so that it matches the whole column name and not the
    // front of PeriodsPlayed or PeriodsLogged.
    const std::string header = RunLedgerHeaderLine();
    EXPECT_EQ(header.substr(header.find("\tPeriods\t")),
              "\tPeriods\tTotalBonus\tEnding\tBuild\tCondition\tPeriodsPlayed\tPeriodsLogged\tAnswersStored");

    std::istringstream in(ReadFile(dir.file("Runs.txt")));
    const LedgerContents read = ReadRunLedger(in, "Runs.txt");
    ASSERT_EQ(read.error, "");
    EXPECT_TRUE(read.warnings.empty());
    // An assertion, not an expectation: the checks below index both entries.
    ASSERT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.entries[0].lineNumber, 2);
    EXPECT_EQ(read.entries[0].line.setup, start.setup);
    EXPECT_EQ(read.entries[0].line.build, "1.0.0+abc1234");
    EXPECT_EQ(read.entries[1].line.build, "");
    EXPECT_EQ(read.entries[1].line.dataBytes, 320u);
    EXPECT_EQ(read.entries[1].line.ending, RunEnding::ClientLost);
    EXPECT_EQ(read.entries[1].line.totalBonus, "5.05");
    EXPECT_EQ(read.entries[0].line.condition, "slow");
    // A blank number column reads back as no value, which keeps "not recorded" apart from a count
    // of 0.
    EXPECT_EQ(read.entries[0].line.periodsPlayed, std::nullopt);
    EXPECT_EQ(read.entries[1].line.condition, "");
    EXPECT_EQ(read.entries[1].line.periods, 1);
    EXPECT_EQ(read.entries[1].line.periodsPlayed, 2);
    EXPECT_EQ(read.entries[1].line.answersStored, "no");

    // Every ending reads back as itself.
    for (RunEnding e :
         {RunEnding::Completed, RunEnding::Reset, RunEnding::Relogin, RunEnding::Quit, RunEnding::WindowClosed,
          RunEnding::ExitLock, RunEnding::ClientLost, RunEnding::SetupCheckFailed, RunEnding::Signal})
        EXPECT_EQ(RunEndingFromText(RunEndingText(e)), e) << RunEndingText(e);
}

TEST(RunLedger, UnreadableLinesAreNamedAndSkipped) {
    const std::string good = RunLedgerText(StartLine());
    std::string badDate = good;
    // Only the date text changes, so the line keeps its full set of columns and is refused for its
    // date, not for its column count.
    badDate.replace(badDate.find("2026-12-15"), 10, "15.12.2026");
    const std::string text = RunLedgerHeaderLine() + "\r\n" + good + "\r\nonly\tthree\tfields\r\n" + badDate + "\r\n";
    std::istringstream in(text);
    const LedgerContents read = ReadRunLedger(in, "pc1/Runs.txt");
    EXPECT_EQ(read.entries.size(), 1u);
    ASSERT_EQ(read.warnings.size(), 2u);
    EXPECT_EQ(read.warnings[0], "pc1/Runs.txt line 3: 3 columns, expected at least 22; line skipped");
    EXPECT_EQ(read.warnings[1], "pc1/Runs.txt line 4: Date \"15.12.2026\" is not yyyy-MM-dd; line skipped");

    // A wrong first line is an error for the file as a whole, unlike a bad line further down,
    // which costs a warning; the good line after it does not change that.
    std::istringstream foreign("Subject\tVersion\r\n" + good + "\r\n");
    EXPECT_EQ(ReadRunLedger(foreign, "Runs.txt").error,
              "Runs.txt line 1: not a run ledger: its first line is neither the header (RunId, Event, Program, ...) "
              "nor the line of a run");
}

// Ledgers of earlier builds lack the later columns, those of later builds
// have more; a ledger emptied during a session goes on without its header;
// a line is the header only when all of it is.
TEST(RunLedger, ReadsLedgersOfOtherBuildsAndWithoutAHeader) {
    const RunLedgerLine start = StartLine();
    const std::string now = RunLedgerText(start);
    const std::string header = RunLedgerHeaderLine();
    // The first ledgers: no Build and nothing after it.
    const std::string earlierHeader = header.substr(0, header.find("\tBuild"));
    std::string earlier = now;
    // Each pass cuts the last column: AnswersStored, PeriodsLogged, PeriodsPlayed, Condition, then
    // Build. That takes the line from 27 columns to 22, the least the reader accepts, and it now
    // ends in the blank Periods, TotalBonus and Ending.
    for (int i = 0; i < 5; ++i) earlier.resize(earlier.rfind('\t'));
    // The build is the one expected on the last entry, so in the mixed ledger it shows that a
    // longer line keeps its Build under a header that does not name it.
    struct Case {
        const char* what;
        std::string text;
        std::size_t entries;
        std::vector<std::string> warnings;
        std::string build;
    };
    const Case cases[] = {
        {"this build", header + "\r\n" + now + "\r\n", 1, {}, "1.0.0+abc1234"},
        {"an earlier build", earlierHeader + "\r\n" + earlier + "\r\n", 1, {}, ""},
        {"an earlier header, then lines of this build",
         earlierHeader + "\r\n" + earlier + "\r\n" + now + "\r\n",
         2,
         {},
         "1.0.0+abc1234"},
        {"a later build with a column more", header + "\tSession\r\n" + now + "\tA\r\n", 1, {}, "1.0.0+abc1234"},
        {"no header",
         now + "\r\n" + now + "\r\n",
         2,
         {"Runs.txt line 1: the header line is missing (the file was emptied or cut?); the lines are read all the "
          "same"},
         "1.0.0+abc1234"},
        {"a header again in the middle",
         header + "\r\n" + now + "\r\n" + header + "\r\n" + now + "\r\n",
         2,
         {},
         "1.0.0+abc1234"},
        {"a line that only begins like the header",
         header + "\r\nRunId\tEvent\r\n" + now + "\r\n",
         1,
         {"Runs.txt line 2: 2 columns, expected at least 22; line skipped"},
         "1.0.0+abc1234"},
        {"LF alone", header + "\n" + now + "\n", 1, {}, "1.0.0+abc1234"},
        {"CR alone", header + "\r" + now + "\r", 1, {}, "1.0.0+abc1234"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        const LedgerContents read = ReadRunLedger(in, "Runs.txt");
        EXPECT_EQ(read.error, "") << c.what;
        EXPECT_EQ(read.warnings, c.warnings) << c.what;
        // Stops the test on a wrong count, because back() on an empty list is undefined.
        ASSERT_EQ(read.entries.size(), c.entries) << c.what;
        EXPECT_EQ(read.entries.back().line.build, c.build) << c.what;
        EXPECT_EQ(read.entries.back().line.id.subject, "m 01") << c.what;
        EXPECT_EQ(read.entries.back().line.setup, start.setup) << c.what;
    }
}

// A ledger emptied or moved aside between runs starts again with its header,
// so it stays readable (an empty file used to get lines without one).
TEST(RunLedger, AnEmptiedLedgerGetsItsHeaderAgain) {
    TempDir dir;
    const RunLedger ledger(dir.file("Runs.txt"));
    ASSERT_EQ(ledger.Append(StartLine()), "");
    // The file still exists but has no bytes, and the same ledger object is used again. The header
    // must therefore depend on the file's content at each append, not on its existence or on an
    // earlier append.
    WriteFile(ledger.path(), "");
    ASSERT_EQ(ledger.Append(StartLine()), "");
    EXPECT_EQ(ReadFile(ledger.path()), RunLedgerHeaderLine() + "\r\n" + RunLedgerText(StartLine()) + "\r\n");
    std::istringstream in(ReadFile(ledger.path()));
    const LedgerContents read = ReadRunLedger(in, "Runs.txt");
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.entries.size(), 1u);
}

// A column a later build adds is read by its name, wherever the header puts
// it; a ledger of an earlier build, or a line of one, simply lacks it.
TEST(RunLedger, ColumnsOfLaterBuildsAreReadByName) {
    const std::string now = RunLedgerText(StartLine());  // condition "slow"
    const std::string header = RunLedgerHeaderLine();
    const std::string firstHeader = header.substr(0, header.find("\tBuild"));
    std::string first = now;
    for (int i = 0; i < 5; ++i) first.resize(first.rfind('\t'));
    // An optional without a value means the line has no such column, which differs from a column
    // that is there but blank.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> condition, session, subject;
    };
    // The extra 7 is found as Session only where the header names that column. Without a header
    // this build's own names apply, so the 7 has no name and Session stays without a value.
    const Case cases[] = {
        {"this build", header + "\r\n" + now + "\r\n", "slow", std::nullopt, "m 01"},
        {"a later build's column", header + "\tSession\r\n" + now + "\t7\r\n", "slow", "7", "m 01"},
        {"a line of this build under a later header", header + "\tSession\r\n" + now + "\r\n", "slow", std::nullopt,
         "m 01"},
        {"a line of the first ledgers", firstHeader + "\r\n" + first + "\r\n", std::nullopt, std::nullopt, "m 01"},
        // A ledger begun by an earlier build and appended to by this one:
        // the columns this build adds are found all the same.
        {"this build's line under the first ledgers' header", firstHeader + "\r\n" + now + "\r\n", "slow", std::nullopt,
         "m 01"},
        {"no header: this build's columns", now + "\t7\r\n", "slow", std::nullopt, "m 01"},
    };
    for (const Case& c : cases) {
        TextSource source(c.text);
        RunLedgerReader reader(source, "Runs.txt");
        LedgerEntry e;
        std::string_view text;
        // The first call already yields a run line: a header is consumed on the way and its names
        // are kept for Field.
        ASSERT_TRUE(reader.Next(e, text)) << c.what;
        EXPECT_EQ(reader.Field("Condition"), c.condition) << c.what;
        EXPECT_EQ(reader.Field("Session"), c.session) << c.what;
        EXPECT_EQ(reader.Field("Subject"), c.subject) << c.what;
        // The free function, given the line's text and the reader's columns, must agree with the
        // reader's own lookup.
        EXPECT_EQ(RunLedgerField(text, reader.columns(), "Condition"), c.condition) << c.what;
        EXPECT_EQ(reader.Field("NoSuchColumn"), std::nullopt) << c.what;
    }
}

// Reading from the middle of a big ledger: the line the offset falls into is
// passed over, a line that begins there is whole, and the header's columns
// still name the fields.
TEST(RunLedger, ReadsOnlyTheTailFromAnyOffset) {
    TempDir dir;
    RunLedgerLine a = StartLine(), b = StartLine();
    a.id.subject = "first";
    b.id.subject = "second";
    a.condition = "A";
    b.condition = "B";
    const std::string header = RunLedgerHeaderLine() + "\r\n";
    const std::string lineA = RunLedgerText(a) + "\r\n", lineB = RunLedgerText(b);  // B still being written
    WriteFile(dir.file("Runs.txt"), header + lineA + lineB);
    // Byte offsets of the first character of each line; the header and line A include their CR LF,
    // so atB is one past A's LF.
    const std::uint64_t atA = header.size(), atB = header.size() + lineA.size();
    struct Case {
        std::uint64_t from;
        std::vector<std::string> subjects;
    };
    // atA + 1 lies inside A, so reading resumes at B. atB - 1 is A's LF and also leads to B, while
    // atB itself must not lose B although reading starts there. atB + 3 lies inside the last line,
    // so nothing remains.
    for (const Case& c : {Case{0, {"first", "second"}}, Case{atA, {"first", "second"}}, Case{atA + 1, {"second"}},
                          Case{atB - 1, {"second"}}, Case{atB, {"second"}}, Case{atB + 3, {}}}) {
        InputFile file;
        std::string why;
        ASSERT_EQ(file.Open(dir.file("Runs.txt"), why), InputFile::Opened::Yes);
        RunLedgerReader reader(file, "Runs.txt", c.from);
        LedgerEntry e;
        std::string_view text;
        std::vector<std::string> subjects;
        while (reader.Next(e, text)) {
            subjects.push_back(e.line.id.subject);
            EXPECT_EQ(reader.Field("Condition"), e.line.id.subject == "first" ? "A" : "B");
            // Offsets count from the start of the file, not from where reading began, so they are
            // the same for each starting point that reaches the line.
            EXPECT_EQ(reader.lineOffset(), e.line.id.subject == "first" ? atA : atB);
            EXPECT_EQ(reader.lineEnded(), e.line.id.subject == "first") << "the last line has no end yet";
            // After A the next offset is where B begins; after B, which has no line end to step
            // over, it is the end of the file.
            EXPECT_EQ(reader.nextOffset(), e.line.id.subject == "first" ? atB : atB + lineB.size());
        }
        // Finding no line after the offset is an ordinary end of reading, not an error.
        EXPECT_EQ(reader.error(), "") << c.from;
        EXPECT_EQ(subjects, c.subjects) << c.from;
    }
}

TEST(RunLedger, AFailedWriteNamesTheFile) {
    TempDir dir;
    const std::string path = dir.file("missing-folder/Runs.txt");
    const std::string err = RunLedger(path).Append(StartLine());
    // rfind with position 0 can match only at the very front, so this is a prefix test; the
    // system's reason after the last colon is left open.
    EXPECT_EQ(err.rfind("The run ledger could not be opened: " + path + ": ", 0), 0u) << err;
}

TEST(RunLedger, RunIdsAreRandomHex) {
    const std::string a = NewRunId(), b = NewRunId();
    EXPECT_EQ(a.size(), 32u);
    // Upper-case hex digits would fail here too. The two ids can differ only by chance, but with
    // 32 random hex digits a clash is too unlikely to matter.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
