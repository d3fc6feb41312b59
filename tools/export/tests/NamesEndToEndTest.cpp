// Login names kept as typed, from a model client's login to the tables: a
// name in 8-bit text (bytes that are not UTF-8, the lab PC's code page) is
// logged as it came, exported as UTF-8 and drawn under its own title, so two
// names that differ in one accented letter stay two names. The real
// wendrick4, wendrick-export and plotrun, over loopback TCP and real files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include "testsupport/ProgramUnderTest.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

std::vector<std::string> Split(const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size())
        parts.push_back(text.substr(from, at - from));
    if (from < text.size()) parts.push_back(text.substr(from));
    return parts;
}

// The cells of column `name` of a table whose first line names its columns
// (TAB-separated files, or CSV files whose cells hold no comma or quote).
std::vector<std::string> Column(const std::string& text, const std::string& separator, const std::string& name) {
    const std::vector<std::string> lines = Split(text, "\r\n");
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    const std::vector<std::string> header = Split(lines[0], separator);
    std::size_t at = 0;
    while (at < header.size() && header[at] != name) ++at;
    EXPECT_LT(at, header.size()) << name << " in " << lines[0];
    std::vector<std::string> cells;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = Split(lines[i], separator);
        cells.push_back(at < fields.size() ? fields[at] : "(missing)");
    }
    return cells;
}

int RunTool(const std::string& command) {
    const int status = std::system(("timeout 60 " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Name {
    std::string sent;      // the login name's bytes on the wire, in Data.txt and in Runs.txt
    std::string exported;  // as UTF-8 in runs.csv, periods.csv and the plot's title
};

TEST(NamesEndToEnd, ANameIn8BitTextIsLoggedAsSentAndExportedAsUtf8) {
    const std::vector<Name> names = {
        {"Jos\xe9", "Jos\xc3\xa9"},                      // é in the code page: the first login, on the login screen
        {"Jos\xe8", "Jos\xc3\xa8"},                      // è
        {"Jos", "Jos"},                                  // no accent at all
        {"Zo\xc3\xab", "Zo\xc3\xab"},                    // UTF-8 stays byte for byte
        {"\xc3\xa9t\xe9", "\xc3\x83\xc2\xa9t\xc3\xa9"},  // not UTF-8 as a whole: every byte is Latin-1
    };
    TempDir root;
    const std::string pc = root.file("pc1");
    std::filesystem::create_directories(pc);
    WriteFile(pc + "/Setup.txt", SetupText("MaxTrial = 2\r\n"));
    {
        ProgramUnderTest program("wendrick4", pc);
        Client client = program.Connect();
        for (const Name& n : names) {
            SCOPED_TRACE(n.exported);
            ASSERT_EQ(client.Exchange("ENTRY-ID " + n.sent + " VERSION BATCH\n").rfind("STATE TIME 0 ", 0), 0u);
            ASSERT_EQ(client.Exchange("DECISION UI 1 UO 0 EI 0.5 EO 0\n").rfind("STATE TIME 1 ", 0), 0u);
            ASSERT_EQ(client.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
        }
        client.Send("QUIT\n");
        EXPECT_EQ(program.WaitForExit(), 0) << program.Stderr();
    }
    std::vector<std::string> sent, exported;
    for (const Name& n : names) {
        sent.push_back(n.sent);
        exported.push_back(n.exported);
    }

    // The files keep the bytes as they came: one period and one run each.
    EXPECT_EQ(Column(ReadFile(pc + "/Data.txt"), "\t", "Subject"), sent);
    std::vector<std::string> ledger = Column(ReadFile(pc + "/Runs.txt"), "\t", "Subject");
    std::vector<std::string> starts;
    for (std::size_t i = 0; i < ledger.size(); i += 2) starts.push_back(ledger[i]);  // a start and an end line a run
    EXPECT_EQ(starts, sent);

    // The export writes UTF-8, one run per name and no name taken for another.
    const std::string out = root.file("out");
    ASSERT_EQ(RunTool(std::string(WENDRICK_BIN_DIR) + "/wendrick-export " + pc + " --out " + out + " 2>" +
                      root.file("export.txt")),
              0)
        << ReadFile(root.file("export.txt"));
    EXPECT_EQ(ReadFile(root.file("export.txt")).find("is used by"), std::string::npos)
        << ReadFile(root.file("export.txt"));
    EXPECT_EQ(Column(ReadFile(out + "/runs.csv"), ",", "Subject"), exported);
    EXPECT_EQ(Column(ReadFile(out + "/periods.csv"), ",", "Subject"), exported);

    // plotrun draws one picture per run, each titled with its own name in UTF-8.
    const std::string plots = root.file("plots");
    ASSERT_EQ(RunTool(std::string(WENDRICK_BIN_DIR) + "/plotrun " + pc + "/Data.txt " + plots + " >" +
                      root.file("plots.txt") + " 2>" + root.file("plotrun-err.txt")),
              0)
        << ReadFile(root.file("plotrun-err.txt"));
    std::set<std::string> titles;
    for (const std::string& path : Split(ReadFile(root.file("plots.txt")), "\n")) {
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(path))) << path;
        titles.insert(image.text(QStringLiteral("Title")).toStdString());
    }
    std::set<std::string> expected;
    for (const std::string& e : exported) expected.insert("Subject " + e + ", run 1 (BATCH)");
    EXPECT_EQ(titles, expected);
}

}  // namespace
