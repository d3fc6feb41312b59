// The readers of a data folder: lines with any line ends and their offsets
// as written, the period log's lines (the header by the whole line), and the
// folder reader giving every period line to its run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "recording/DataFolderReader.h"
#include "recording/PeriodLog.h"
#include "recording/PeriodLogReader.h"
#include "recording/RunLedger.h"
#include "recording/TextLines.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// Hands its text out `chunk` bytes at a time, so that line ends fall across
// the reader's blocks.
class ChunkedSource : public ByteSource {
public:
    ChunkedSource(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
    std::ptrdiff_t Read(char* buf, std::size_t n) override {
        n = std::min({n, chunk_, text_.size() - at_});
        std::copy_n(text_.data() + at_, n, buf);
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    std::string text_;
    std::size_t chunk_, at_ = 0;
};

struct ReadLine {
    std::string text;
    long number;
    std::uint64_t offset, written;
    bool tooLong;
};

std::vector<ReadLine> AllLines(ByteSource& source) {
    LineReader reader(source);
    std::vector<ReadLine> lines;
    TextLine t;
    while (reader.Next(t)) lines.push_back({std::string(t.text), t.number, t.offset, t.writtenOffset, t.tooLong});
    EXPECT_EQ(reader.error(), "");
    return lines;
}

TEST(LineReader, TakesEveryLineEndAndKnowsWhereEachLineWasWritten) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
        std::vector<std::uint64_t> offsets;
    };
    const Case cases[] = {
        {"CR LF", "ab\r\ncde\r\n\r\nf\r\n", {"ab", "cde", "", "f"}, {0, 4, 9, 11}},
        {"LF alone", "ab\ncde\n\nf\n", {"ab", "cde", "", "f"}, {0, 3, 7, 8}},
        {"CR alone", "ab\rcde\r\rf\r", {"ab", "cde", "", "f"}, {0, 3, 7, 8}},
        {"mixed", "ab\rcde\n\r\nf", {"ab", "cde", "", "f"}, {0, 3, 7, 9}},
        {"no line end at the end", "ab\r\ncd", {"ab", "cd"}, {0, 4}},
        {"empty", "", {}, {}},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1) << 20}) {
            ChunkedSource source(c.text, chunk);
            const std::vector<ReadLine> lines = AllLines(source);
            std::vector<std::string> texts;
            std::vector<std::uint64_t> offsets, written;
            for (const ReadLine& l : lines) {
                texts.push_back(l.text);
                offsets.push_back(l.offset);
                written.push_back(l.written);
            }
            EXPECT_EQ(texts, c.lines) << c.what << ", chunk " << chunk;
            EXPECT_EQ(offsets, c.offsets) << c.what << ", chunk " << chunk;
            // As written by the programs every line ends in CR LF.
            const std::vector<std::uint64_t> crLf = {0, 4, 9, 11};
            EXPECT_EQ(written, std::vector<std::uint64_t>(crLf.begin(), crLf.begin() + written.size()))
                << c.what << ", chunk " << chunk;
        }
    }
}

TEST(LineReader, PassesOverALineTooLongToHold) {
    const std::string huge(LineReader::kMaxLine * 3 + 17, 'x');
    for (const std::string& end : {std::string("\r\n"), std::string("\n"), std::string("\r")}) {
        ChunkedSource source("a\r\n" + huge + end + "b\r\n", 1 << 16);
        const std::vector<ReadLine> lines = AllLines(source);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].text, "a");
        EXPECT_TRUE(lines[1].tooLong);
        EXPECT_EQ(lines[1].text, "");
        EXPECT_EQ(lines[1].number, 2);
        EXPECT_EQ(lines[1].offset, 3u);
        EXPECT_EQ(lines[2].text, "b");
        EXPECT_EQ(lines[2].number, 3);
        EXPECT_EQ(lines[2].offset, 3 + huge.size() + end.size());
        EXPECT_EQ(lines[2].written, 3 + huge.size() + 2);
    }
}

TEST(InputFile, TakesOnlyRegularFiles) {
    TempDir dir;
    WriteFile(dir.file("Data.txt"), "x\r\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    struct Case {
        std::string name;
        InputFile::Opened result;
        std::string why;
    };
    const Case cases[] = {
        {"Data.txt", InputFile::Opened::Yes, ""},
        {"missing", InputFile::Opened::Missing, ""},
        {"fifo", InputFile::Opened::Refused, "is a FIFO (named pipe), not a regular file; refused"},
        {"folder", InputFile::Opened::Refused, "is a folder, not a regular file; refused"},
        {"zero", InputFile::Opened::Refused, "is a character device, not a regular file; refused"},
    };
    for (const Case& c : cases) {
        InputFile f;
        std::string why;
        EXPECT_EQ(f.Open(dir.file(c.name), why), c.result) << c.name;
        EXPECT_EQ(why, c.why.empty() ? "" : dir.file(c.name) + ": " + c.why) << c.name;
    }
}

std::string Period(const std::string& subject, int trial, const std::string& total = "5") {
    return subject + "\tBATCH\t" + std::to_string(trial) + "\t2026-12-15\t10:00:00\t10:00:01\t0\t" + total +
           "\t1\t0\t0\t0\t2\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
}

// A line as read, kept past the reading (a PeriodLine's views end with its reader).
struct KeptLine {
    PeriodLineKind kind;
    std::string subject, warning;
};

std::vector<KeptLine> AllPeriodLines(const std::string& text, std::string* error = nullptr) {
    TextSource source(text);
    PeriodLogReader reader(source, "Data.txt");
    std::vector<KeptLine> lines;
    PeriodLine line;
    while (reader.Next(line))
        lines.push_back({line.kind,
                         line.kind == PeriodLineKind::Period ? std::string(line.field(PeriodLogColumn::Subject)) : "",
                         line.warning});
    if (error) *error = reader.error();
    return lines;
}

TEST(PeriodLogReader, AHeaderIsTheWholeHeaderAndASubjectNamedSubjectIsAPeriod) {
    const std::string header = PeriodLogHeaderLine() + "\r\n";
    std::string error;
    const std::vector<KeptLine> lines =
        AllPeriodLines(header + Period("Subject", 1) + Period("RunId", 2) + "Subject\tVersion\r\n" + header, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].kind, PeriodLineKind::Header);
    EXPECT_EQ(lines[1].kind, PeriodLineKind::Period);
    EXPECT_EQ(lines[1].subject, "Subject");
    EXPECT_EQ(lines[2].kind, PeriodLineKind::Period);
    EXPECT_EQ(lines[3].kind, PeriodLineKind::Unreadable);
    EXPECT_EQ(lines[3].warning, "Data.txt line 4: 2 columns, expected 22; line skipped");
    EXPECT_EQ(lines[4].kind, PeriodLineKind::Header);

    // A file whose first line is neither the header nor a period is no period log.
    AllPeriodLines("Subject\tTrial\tAmount\r\n" + Period("a", 1), &error);
    EXPECT_EQ(error.rfind("Data.txt line 1: not a period log", 0), 0u) << error;
    // Its first period may stand first (the file was deleted during a run).
    AllPeriodLines(Period("Subject", 1), &error);
    EXPECT_EQ(error, "");
}

// The quick check of a number takes exactly what the full reader takes.
TEST(PeriodLogReader, TheQuickNumberCheckAgreesWithTheReader) {
    const std::string texts[] = {"5",
                                 "-0.25",
                                 "+3",
                                 "12.5",
                                 "5.",
                                 ".5",
                                 "-.5",
                                 "00.5",
                                 "1e5",
                                 "1E-3",
                                 "1e400",
                                 "1e-400",
                                 "-",
                                 "+",
                                 ".",
                                 "",
                                 "+-5",
                                 "--5",
                                 "5e",
                                 "0x10",
                                 "inf",
                                 "nan",
                                 "1.5.2",
                                 " 5",
                                 "5 ",
                                 "1,5",
                                 std::string(301, '9'),
                                 std::string(300, '9')};
    for (const std::string& t : texts) {
        double v = 0;
        EXPECT_EQ(IsLogNumber(t), ReadLogNumber(t, v)) << "\"" << t << "\"";
    }
}

// A folder on disk: Data.txt, Runs.txt, what the tests write into them.
struct Folder {
    TempDir dir;
    std::string log;
    std::vector<std::string> ledger;
    std::string path() const { return dir.path().string(); }

    void Start(const std::string& id, const std::string& subject, const std::string& condition = "") {
        RunLedgerLine l;
        l.condition = condition;
        l.id = {id, "wendrick4", "pc1", subject, "BATCH"};
        l.date = {2026, 12, 15};
        l.dataBytes = log.size();
        l.setup = {"3", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
        l.build = "1.0.0";
        ledger.push_back(RunLedgerText(l));
    }
    void End(const std::string& id, const std::string& subject, long periods,
             std::optional<long> played = std::nullopt) {
        RunLedgerLine l;
        l.periodsPlayed = played;
        l.id = {id, "wendrick4", "pc1", subject, "BATCH"};
        l.isStart = false;
        l.date = {2026, 12, 15};
        l.dataBytes = log.size();
        l.periods = periods;
        l.totalBonus = "5.1";
        ledger.push_back(RunLedgerText(l));
    }
    void Write(bool withLedger = true) const {
        WriteFile(dir.file("Data.txt"), log);
        if (!withLedger) return;
        std::string text = RunLedgerHeaderLine() + "\r\n";
        for (const std::string& l : ledger) text += l + "\r\n";
        WriteFile(dir.file("Runs.txt"), text);
    }
};

struct Read {
    std::vector<std::string> warnings;
    // Per period line: its line number and its run's id ("" for none).
    std::vector<std::pair<long, std::string>> periods;
    std::vector<std::string> runs;  // id:state:periods
    int restarts = 0;
    std::string error;
};

Read ReadFolder(const Folder& f, DataFolderReader::AlreadyRead alreadyRead = {}) {
    Read r;
    DataFolderReader reader(
        {f.path(), f.dir.file("Data.txt"), f.dir.file("Runs.txt")},
        [&](const std::string& w) { r.warnings.push_back(w); }, std::move(alreadyRead));
    if (!reader.Open()) {
        r.error = reader.error();
        return r;
    }
    for (;;) {
        const PeriodLine* line = nullptr;
        FolderRun* run = nullptr;
        const DataFolderReader::Step step = reader.Next(line, run);
        if (step == DataFolderReader::Step::End) break;
        if (step == DataFolderReader::Step::Restarted) {
            ++r.restarts;
            r.periods.clear();
            continue;
        }
        r.periods.emplace_back(line->line.number, run ? run->id : "");
    }
    r.error = reader.error();
    static const char* kStates[] = {"ended", "cut-off", "in-progress", "derived"};
    for (const FolderRun* run : reader.Runs())
        r.runs.push_back(run->id + ":" + kStates[static_cast<int>(run->state)] + ":" + std::to_string(run->periods));
    return r;
}

bool Has(const std::vector<std::string>& warnings, const std::string& text) {
    return std::any_of(warnings.begin(), warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
}

// Two runs and an orphan between them, and a last run cut off; a line from
// before the ledger began.
void MakeTypical(Folder& f) {
    f.log = PeriodLogHeaderLine() + "\r\n" + Period("old", 1);  // line 2: before the ledger
    f.Start("r1", "a");
    f.log += Period("a", 1) + Period("a", 2);  // lines 3, 4
    f.End("r1", "a", 2);
    f.log += Period("xyz", 1);  // line 5: no run
    f.Start("r2", "b");
    f.log += Period("b", 1);  // line 6
}

TEST(DataFolderReader, GivesEachLineToTheRunWhoseSizesHoldIt) {
    Folder f;
    MakeTypical(f);
    f.Write();
    const std::string folder = f.path();
    const Read r = ReadFolder(f);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.restarts, 0);
    const std::vector<std::pair<long, std::string>> periods = {
        {2, "derived:" + folder + ":1"}, {3, "r1"}, {4, "r1"}, {5, ""}, {6, "r2"}};
    EXPECT_EQ(r.periods, periods);
    EXPECT_EQ(r.runs, (std::vector<std::string>{"derived:" + folder + ":1:derived:1", "r1:ended:2", "r2:cut-off:1"}));
    EXPECT_TRUE(Has(r.warnings, f.dir.file("Data.txt") + " line 5: belongs to no recorded run"));
    EXPECT_TRUE(Has(r.warnings, f.dir.file("Runs.txt") + " line 4: run r2 of subject \"b\" has no end record"));
}

// A copy whose line ends were converted still finds its runs; a log emptied
// or edited during the study no longer fits its ledger, and its runs are cut
// from the lines.
TEST(DataFolderReader, ConvertedEditedAndReplacedLogs) {
    const auto convert = [](std::string text, const std::string& to) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.compare(i, 2, "\r\n") == 0) {
                out += to;
                ++i;
            } else {
                out += text[i];
            }
        }
        return out;
    };
    for (const std::string& end : {std::string("\n"), std::string("\r")}) {
        Folder f;
        MakeTypical(f);
        f.log = convert(f.log, end);
        f.Write();
        const Read r = ReadFolder(f);
        EXPECT_EQ(r.restarts, 0);
        EXPECT_EQ(r.runs[1], "r1:ended:2");
        EXPECT_TRUE(Has(r.warnings, "not in CR LF as written (a converted copy?)"));
    }
    {
        // A line taken out of the middle: r1's end falls inside a line.
        Folder f;
        MakeTypical(f);
        const std::string gone = Period("a", 2);
        f.log.erase(f.log.find(gone), gone.size());
        f.log += Period("b", 2) + Period("b", 3);
        f.Write();
        const Read r = ReadFolder(f);
        EXPECT_EQ(r.restarts, 1);
        EXPECT_TRUE(Has(r.warnings, "its byte counts do not fall on the lines"));
        const std::string folder = f.path();
        EXPECT_EQ(r.runs, (std::vector<std::string>{
                              "derived:" + folder + ":1:derived:1", "derived:" + folder + ":2:derived:1",
                              "derived:" + folder + ":3:derived:1", "derived:" + folder + ":4:derived:3"}));
        EXPECT_EQ(r.periods.size(), 6u);
    }
    {
        // Emptied after r1: r2 starts at a smaller size.
        Folder f;
        f.Start("r1", "a");
        f.log = Period("a", 1) + Period("a", 2);
        f.End("r1", "a", 2);
        f.log = Period("b", 1);
        f.Start("r2", "b");
        f.log += Period("b", 2);
        f.Write();
        const Read r = ReadFolder(f);
        EXPECT_TRUE(Has(r.warnings, "Runs.txt line 4: DataBytes falls from"));
        EXPECT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.periods.size(), 2u);
    }
}

// A tool that follows a big folder reads only its tail: a ledger line's
// DataBytes is where its run's lines begin.
TEST(PeriodLogReader, ReadsTheTailFromWhereTheLedgerPoints) {
    Folder f;
    MakeTypical(f);
    f.Write();
    std::ifstream in(f.dir.file("Runs.txt"), std::ios::binary);
    const LedgerContents ledger = ReadRunLedger(in, "Runs.txt");
    ASSERT_EQ(ledger.entries.size(), 3u);
    const std::uint64_t r2 = ledger.entries[2].line.dataBytes;
    InputFile log;
    std::string why;
    ASSERT_EQ(log.Open(f.dir.file("Data.txt"), why), InputFile::Opened::Yes);
    ASSERT_TRUE(log.Seek(r2));
    PeriodLogReader reader(log, "Data.txt", r2, 0);
    PeriodLine line;
    std::vector<std::string> subjects;
    while (reader.Next(line)) subjects.emplace_back(line.field(PeriodLogColumn::Subject));
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(subjects, std::vector<std::string>{"b"});
    EXPECT_EQ(line.line.writtenOffset, r2);
}

TEST(DataFolderReader, ASubjectsFirstLineMustBeItsOwn) {
    Folder f;
    f.Start("r1", "a");
    f.log = Period("z", 1);
    f.End("r1", "a", 1);
    f.Write();
    const Read r = ReadFolder(f);
    EXPECT_EQ(r.restarts, 1);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_NE(r.runs[0].find(":derived:1"), std::string::npos);
}

TEST(DataFolderReader, PassesOverRunsReadBefore) {
    Folder f;
    MakeTypical(f);
    f.Write();
    const Read r = ReadFolder(f, [](const std::string& id) { return id == "r1"; });
    // The lines before the ledger are the same file's head as in the folder
    // that had r1: left out with it.
    EXPECT_EQ(r.periods, (std::vector<std::pair<long, std::string>>{{5, ""}, {6, "r2"}}));
    EXPECT_EQ(r.runs, std::vector<std::string>{"r2:cut-off:1"});
}

// Ledger lines naming more of the log than was read are of a later moment;
// in a folder no program holds they name periods that are missing.
TEST(DataFolderReader, LedgerLinesBeyondTheLog) {
    Folder f;
    f.Start("r1", "a");
    f.log = Period("a", 1);
    const std::string read = f.log;
    f.log += Period("a", 2);
    f.End("r1", "a", 2);
    f.Start("r2", "b");
    f.log = read;
    f.Write();
    const Read r = ReadFolder(f);
    EXPECT_EQ(r.restarts, 0);
    EXPECT_EQ(r.runs, (std::vector<std::string>{"r1:ended:1", "r2:cut-off:0"}));
    EXPECT_TRUE(Has(r.warnings, "run r1 logged 2 periods, " + f.dir.file("Data.txt") + " holds 1 of them"));
}

// The columns added after the first ledgers (a run's condition, the
// periods played) and those of a later build are read from a run's start or
// end line by name; a derived run, a line of the first ledgers and a run
// without an end line have none.
TEST(DataFolderReader, ReadsColumnsOfLaterBuildsByName) {
    Folder f;
    f.log = PeriodLogHeaderLine() + "\r\n" + Period("old", 1);
    f.Start("r1", "a", "slow");
    f.ledger.back() += "\t7";  // a later build's Session
    f.log += Period("a", 1);
    f.End("r1", "a", 1, 2);
    f.Start("r2", "b");
    std::string& firstLedgers = f.ledger.back();  // up to Ending: no condition
    for (int i = 0; i < 5; ++i) firstLedgers.resize(firstLedgers.rfind('\t'));
    f.log += Period("b", 1);
    f.Write();
    std::string text = RunLedgerHeaderLine() + "\tSession\r\n";
    for (const std::string& l : f.ledger) text += l + "\r\n";
    WriteFile(f.dir.file("Runs.txt"), text);
    DataFolderReader reader({f.path(), f.dir.file("Data.txt"), f.dir.file("Runs.txt")}, [](const std::string&) {});
    ASSERT_TRUE(reader.Open()) << reader.error();
    const PeriodLine* line = nullptr;
    FolderRun* run = nullptr;
    while (reader.Next(line, run) != DataFolderReader::Step::End) {
    }
    const std::vector<FolderRun*> runs = reader.Runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(reader.StartField(*runs[0], "Condition"), std::nullopt) << "derived";
    EXPECT_EQ(reader.StartField(*runs[1], "Condition"), "slow");
    EXPECT_EQ(reader.StartField(*runs[1], "Session"), "7");
    EXPECT_EQ(reader.EndField(*runs[1], "PeriodsPlayed"), "2");
    EXPECT_EQ(reader.EndField(*runs[1], "PeriodsLogged"), "1");
    EXPECT_EQ(reader.StartField(*runs[1], "Subject"), "a");
    EXPECT_EQ(reader.StartField(*runs[2], "Condition"), std::nullopt) << "a line of the first ledgers";
    EXPECT_EQ(reader.EndField(*runs[2], "PeriodsPlayed"), std::nullopt) << "no end line";
}

}  // namespace
