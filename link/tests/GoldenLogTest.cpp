// A long BATCH run of the real wendrick4, driven over loopback TCP, against
// its committed period log and replies (link/tests/golden/). It pins the
// engine's arithmetic as the program carries it out today: delay switches,
// negative and decimal flows, decisions that arrive while a period is still
// closing (held Submits), initial orders and periods without an environment
// action. The clock columns of the log (Date,
// StartTime, EndTime) are blanked before the comparison.
//
// To accept a deliberate change, run the test with WENDRICK_UPDATE_GOLDEN=1:
// it writes the golden files instead of comparing (see docs/ARCHITECTURE.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "recording/PeriodLog.h"
#include "recording/PeriodLogColumns.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

const std::string kGoldenDir = std::string(WENDRICK_SOURCE_DIR) + "/link/tests/golden/";

// Lines of `text` without their line ends (CR LF or LF).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The log with the clock columns of every data line emptied.
std::string WithoutClock(const std::string& log) {
    std::string out;
    bool header = true;
    for (const std::string& line : Lines(log)) {
        std::vector<std::string> f = SplitTabs(line);
        if (!header && f.size() == std::size_t(kPeriodLogColumns)) {
            for (PeriodLogColumn c : {PeriodLogColumn::Date, PeriodLogColumn::StartTime, PeriodLogColumn::EndTime})
                f[ColumnIndex(c)].clear();
        }
        header = false;
        for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
        out += '\n';
    }
    return out;
}

// The messages of the client, one a line.
std::vector<std::string> Messages(const std::string& text) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(text))
        if (!line.empty() && line[0] != '#') messages.push_back(line);
    return messages;
}

// Compares line by line; names the first line that differs and, in the
// period log, every column of it that differs.
void ExpectSameLines(const std::string& what, const std::string& actual, const std::string& golden, bool tabColumns) {
    const std::vector<std::string> a = Lines(actual), g = Lines(golden);
    for (std::size_t i = 0; i < std::min(a.size(), g.size()); ++i) {
        if (a[i] == g[i]) continue;
        std::string detail;
        if (tabColumns) {
            const std::vector<std::string> fa = SplitTabs(a[i]), fg = SplitTabs(g[i]);
            for (std::size_t c = 0; c < std::max(fa.size(), fg.size()); ++c) {
                const std::string va = c < fa.size() ? fa[c] : "<none>", vg = c < fg.size() ? fg[c] : "<none>";
                if (va == vg) continue;
                const std::string name = c < kPeriodLogColumnNames.size() ? std::string(kPeriodLogColumnNames[c])
                                                                          : "column " + std::to_string(c + 1);
                detail += "\n  " + name + ": now \"" + va + "\", golden \"" + vg + "\"";
            }
        }
        ADD_FAILURE() << what << " line " << i + 1 << " differs from the golden file" << detail
                      << "\n  now:    " << a[i] << "\n  golden: " << g[i];
        return;
    }
    EXPECT_EQ(a.size(), g.size()) << what << ": " << a.size() << " lines now, " << g.size() << " in the golden file";
}

TEST(GoldenRun, NastyBatchRunMatchesItsCommittedLogAndReplies) {
    const std::vector<std::string> messages = Messages(ReadFile(kGoldenDir + "NastyRun.messages"));
    ASSERT_GE(messages.size(), 2u) << "no messages in " << kGoldenDir << "NastyRun.messages";
    TempDir dir;
    const std::string setup = ReadFile(kGoldenDir + "NastyRun.Setup.txt");
    ASSERT_FALSE(setup.empty()) << kGoldenDir << "NastyRun.Setup.txt";
    WriteFile(dir.file("Setup.txt"), setup);

    ProgramUnderTest program("wendrick4", dir.path());
    Client client = program.Connect();
    std::string replies;
    for (const std::string& m : messages) {
        ASSERT_TRUE(client.Send(m + "\n"));
        const auto reply = client.ReadLine();
        ASSERT_TRUE(reply) << "no reply to \"" << m << "\"; stderr: " << program.Stderr();
        replies += "> " + m + "\n< " + *reply + "\n";
    }
    client.Send("QUIT\n");
    ASSERT_EQ(program.WaitForExit(), 0) << program.Stderr();

    const std::string rawLog = ReadFile(dir.file("Data.txt"));
    for (const std::string& line : Lines(rawLog))
        ASSERT_EQ(SplitTabs(line).size(), std::size_t(kPeriodLogColumns)) << line;
    std::size_t crlf = 0;
    for (std::size_t at = 0; (at = rawLog.find("\r\n", at)) != std::string::npos; at += 2) ++crlf;
    EXPECT_EQ(crlf, static_cast<std::size_t>(std::count(rawLog.begin(), rawLog.end(), '\n')))
        << "every line of Data.txt ends with CR LF";
    const std::string log = WithoutClock(rawLog);

    if (std::getenv("WENDRICK_UPDATE_GOLDEN")) {
        WriteFile(kGoldenDir + "NastyRun.Data.txt", log);
        WriteFile(kGoldenDir + "NastyRun.replies", replies);
        GTEST_SKIP() << "golden files written to " << kGoldenDir;
    }
    ExpectSameLines("Data.txt", log, ReadFile(kGoldenDir + "NastyRun.Data.txt"), true);
    ExpectSameLines("replies", replies, ReadFile(kGoldenDir + "NastyRun.replies"), false);
}

}  // namespace
