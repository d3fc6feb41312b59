// The real wendrick-monitor over HTTP on loopback: following a run that a
// real wendrick4 plays, period by period, to its end; its command line; and
// its page opened in a real headless browser (Chromium), the rows read from
// the browser's DOM after the page's script has refreshed them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "recording/DataFolderLock.h"
#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

// The directory is fixed when the test is compiled, so the tests start the monitor of this build
// and not one found on the PATH.
const std::string kMonitor = std::string(WENDRICK_BIN_DIR) + "/wendrick-monitor";

// One HTTP/1.1 request to 127.0.0.1:port; the status line, the headers and
// the body (read as long as Content-Length says).
struct Reply {
    // Stays 0 when the connection failed or no complete head arrived, which no real HTTP status
    // equals.
    int status = 0;
    std::string headers, body;
};

// Opens a new connection for each request and blocks until the answer is complete, the peer
// closes, or nothing arrives for 10 s. What came until then is returned, so callers have to check
// the status or the body.
Reply Get(int port, const std::string& path, const std::string& method = "GET") {
    Reply r;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A monitor that does not listen yet gives an empty Reply, not a test failure, so DataHolding
    // can simply ask again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    std::size_t headEnd = std::string::npos, length = 0;
    for (;;) {
        // Runs its body once, when the blank line after the headers has come. The search covers
        // all text received so far, so a blank line split over two reads is still found.
        if (headEnd == std::string::npos && (headEnd = text.find("\r\n\r\n")) != std::string::npos) {
            r.headers = text.substr(0, headEnd);
            // Skips the minor version and takes the number after it: "HTTP/1.1 404 Not Found"
            // gives 404.
            std::sscanf(r.headers.c_str(), "HTTP/1.%*d %d", &r.status);
            // Header names may come in any case, so the search runs on a lowered copy while
            // r.headers keeps the text as sent.
            std::string lower = r.headers;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            const std::size_t at = lower.find("content-length:");
            // 15 is the length of "content-length:"; stoul itself skips the space that follows.
            // Without the header the length stays 0 and the body is not waited for.
            if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
            // An answer to HEAD may state the length of a body that is not sent, and waiting for
            // it would only end at the timeout or the close.
            if (method == "HEAD") length = 0;
        }
        // The 4 bytes are the blank line's "\r\n\r\n". With headers of 100 bytes and a length of
        // 50 the answer is complete at 154 bytes.
        if (headEnd != std::string::npos && text.size() >= headEnd + 4 + length) break;
        pollfd p{fd, POLLIN, 0};
        // The 10 s apply to each wait for more data, not to the whole answer.
        if (::poll(&p, 1, 10000) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (headEnd != std::string::npos) r.body = text.substr(headEnd + 4);
    return r;
}

// Waits (at most 20 s) until the monitor's data holds every one of `texts`;
// the data seen last.
std::string DataHolding(int port, const std::vector<std::string>& texts) {
    std::string body;
    // 400 rounds with a pause of 50 ms make up the 20 s; the time the requests take comes on top.
    for (int i = 0; i < 400; ++i) {
        body = Get(port, "/status.json").body;
        bool all = true;
        // All texts must stand in the same answer, so a mix of an older and a newer state does not
        // count.
        for (const std::string& t : texts) all = all && body.find(t) != std::string::npos;
        if (all) return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A timeout is not reported here. The tests pass this body to Holds with the same texts to
    // turn it into a failure.
    return body;
}

bool Holds(const std::string& body, const std::vector<std::string>& texts) {
    for (const std::string& t : texts)
        if (body.find(t) == std::string::npos) return false;
    return true;
}

// Options for a monitor that reads the folders every 0.05 s, so that changes show up well within
// DataHolding's wait. The port is chosen beforehand and kept in the options as well as in the
// arguments. `extra` is passed on as one single argument.
ProgramOptions MonitorOn(const std::vector<std::string>& folders, const std::string& extra = "") {
    ProgramOptions o;
    o.port = FreePort();
    o.args = folders;
    for (const std::string& a :
         {std::string("--port"), std::to_string(o.port), std::string("--every"), std::string("0.05")})
        o.args.push_back(a);
    if (!extra.empty()) o.args.push_back(extra);
    return o;
}

// Runs `command` in a shell; its standard output and exit status.
std::pair<std::string, int> Output(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    // -1 stands for a shell that could not be started and, below, for one that did not exit
    // normally; a real exit status is never negative.
    if (!p) return {out, -1};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // Called after the output was read to its end, since a command with a full pipe would
    // otherwise never finish.
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Adds standard error to the output, because the command line test looks for the monitor's
// messages wherever they are printed.
std::pair<std::string, int> RunShell(const std::string& command) { return Output(command + " 2>&1"); }

TEST(MonitorProgram, FollowsARealRunPeriodByPeriodToItsEnd) {
    TempDir root;
    const std::string pc = root.file("pc1");
    std::filesystem::create_directories(pc);
    // Three periods keep the run short: two are played in the loop below, and the third ends the
    // run.
    WriteFile(pc + "/Setup.txt", SetupText("MaxTrial = 3\r\n"));
    ProgramUnderTest program("wendrick4", pc);
    ProgramUnderTest monitor(kMonitor, pc, MonitorOn({pc}));
    const int port = monitor.port();

    EXPECT_TRUE(Holds(DataHolding(port, {"\"state\":\"no-runs\""}), {"\"state\":\"no-runs\""}));
    Client client = program.Connect();
    // rfind with position 0 finds the text only at the very start, so this checks the beginning of
    // the reply.
    ASSERT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n").rfind("STATE TIME 0", 0), 0u);
    const std::vector<std::string> begun = {"\"subject\":\"m01\"", "\"state\":\"in-run\"", "\"period\":0",
                                            "\"maxTrial\":3", "\"program\":\"wendrick4\""};
    EXPECT_TRUE(Holds(DataHolding(port, begun), begun)) << Get(port, "/status.json").body;
    // Waits for the monitor after each period before playing the next, so every single step has to
    // show up in its data and not just the last one.
    for (int t = 1; t <= 2; ++t) {
        ASSERT_EQ(client.Exchange("DECISION UI 1 UO 0 EI 0.5 EO 0\n").rfind("STATE TIME", 0), 0u);
        const std::vector<std::string> moved = {"\"subject\":\"m01\"", "\"period\":" + std::to_string(t),
                                                "\"state\":\"in-run\""};
        EXPECT_TRUE(Holds(DataHolding(port, moved), moved)) << "period " << t << ": " << Get(port, "/status.json").body;
    }
    // The page itself names the subject and the period.
    const Reply page = Get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<td class=\"subject\">m01</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<td class=\"period\">2 of 3</td>"), std::string::npos);

    // The last decision completes the run, but the program goes on running and holds the folder,
    // so the state is first "idle". It becomes "ended" only after QUIT.
    ASSERT_EQ(client.Exchange("DECISION UI 1 UO 0 EI 0.5 EO 0\n").rfind("STATE TIME 3", 0), 0u);
    const std::vector<std::string> idle = {"\"state\":\"idle\"", "\"stateText\":\"idle, last run completed\"",
                                           "\"period\":3", "\"lostPeriods\":0"};
    EXPECT_TRUE(Holds(DataHolding(port, idle), idle)) << Get(port, "/status.json").body;
    client.Send("QUIT\n");
    // The program must have exited before "ended" is waited for.
    EXPECT_EQ(program.WaitForExit(), 0);
    const std::vector<std::string> ended = {"\"state\":\"ended\"", "\"stateText\":\"ended: completed\""};
    EXPECT_TRUE(Holds(DataHolding(port, ended), ended)) << Get(port, "/status.json").body;

    // Nothing else is served, and nothing was written to the folder.
    EXPECT_EQ(Get(port, "/Data.txt").status, 404);
    EXPECT_EQ(Get(port, "/../pc1/Runs.txt").status, 404);
    EXPECT_EQ(Get(port, "/", "POST").status, 405);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(pc)) files.push_back(e.path().filename().string());
    // A directory lists its entries in no particular order, so the names are sorted before they
    // are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".wendrick.lock", "Data.txt", "Runs.txt", "Setup.txt"}));
    // The refused requests above must not have brought the monitor down.
    EXPECT_TRUE(monitor.Running()) << monitor.Stderr();
}

TEST(MonitorProgram, CommandLine) {
    const auto [version, status] = RunShell(kMonitor + " --version");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(version.rfind("wendrick-monitor ", 0), 0u) << version;

    struct Case {
        std::string args, says;
        int status;
    };
    const Case cases[] = {
        {"", "no data folder given", 2},
        {"pc1 --listen lab-server", "--listen needs an IP address, for example --listen 0.0.0.0; got \"lab-server\"",
         2},
        {"pc1 --listen", "--listen needs an IP address", 2},
        {"pc1 --port 70000", "--port needs a number from 0 to 65535; got \"70000\"", 2},
        {"pc1 --port x", "--port needs a number", 2},
        {"pc1 --every 0", "--every needs a number of seconds", 2},
        {"pc1 --serve-files", "unknown option --serve-files", 2},
    };
    for (const Case& c : cases) {
        // Had the monitor accepted the arguments, it would go on serving. timeout then stops it
        // after 20 s and exits with 124, which fails the status check instead of hanging the test.
        const auto [out, st] = RunShell("timeout 20 " + kMonitor + " " + c.args);
        EXPECT_EQ(st, c.status) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }

    // A port that is taken: exit status 3, as the programs.
    TempDir dir;
    // Keeps its port taken while the second monitor tries to listen on it. It is declared after
    // `dir`, so it is destroyed before the folder it reads.
    ProgramUnderTest first(kMonitor, dir.path(), MonitorOn({dir.path().string()}));
    const auto [out, st] =
        RunShell("timeout 20 " + kMonitor + " " + dir.path().string() + " --port " + std::to_string(first.port()));
    EXPECT_EQ(st, 3) << out;
    EXPECT_NE(out.find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())), std::string::npos) << out;
}

// Fixture folders as the programs leave them: one in a run (its lock held
// by this test, as a program holds it), one stalled (held, its files last
// written five minutes ago), one cut off (no end line, the lock free).
struct Fixture {
    // Declared first and so destroyed last: the locks are gone before the directory that holds
    // their folders.
    TempDir root;
    std::vector<std::string> folders;
    std::vector<std::unique_ptr<DataFolderLock>> locks;

    // Writes a log of `periods` lines and a ledger with one run that has no end line, then sets
    // the age of both files and takes the lock if asked. The order of the calls is the order of
    // `folders`, and so that of the monitor's arguments.
    void Add(const std::string& name, const std::string& subject, int periods, bool locked, double ageSeconds) {
        const std::string pc = root.file(name);
        std::filesystem::create_directories(pc);
        std::string log = PeriodLogHeaderLine() + "\r\n";
        RunLedgerLine l;
        l.id = {"run-" + name, "wendrick3", name, subject, ""};
        l.date = {2026, 12, 15};
        // Taken while the log holds nothing but its header line, so the value is the offset at
        // which the run's first period line starts.
        l.dataBytes = log.size();
        l.setup = {"100", "2", "4", "0", "0", "100", "2", "0", "2", "0"};
        for (int t = 1; t <= periods; ++t)
            log += subject + "\t\t" + std::to_string(t) +
                   "\t2026-12-15\t10:00:00\t10:00:04\t0\t5\t1\t0\t0\t0\t3\t0\t0\t0\t0\t4\t2\t2\t0.1\t0.1\r\n";
        WriteFile(pc + "/Data.txt", log);
        WriteFile(pc + "/Runs.txt", RunLedgerHeaderLine() + "\r\n" + RunLedgerText(l) + "\r\n");
        // Set after both files are written, since writing would bring their modification times
        // back to now.
        const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(ageSeconds);
        for (const char* f : {"/Data.txt", "/Runs.txt"}) {
            const timespec times[2] = {{then, 0}, {then, 0}};
            ::utimensat(AT_FDCWD, (pc + f).c_str(), times, 0);
        }
        if (locked) {
            // Each lock sits behind a pointer, so it stays at its place when the vector grows, and
            // it is held for as long as the fixture lives.
            auto lock = std::make_unique<DataFolderLock>();
            std::string message;
            EXPECT_EQ(lock->Acquire(pc, message), DataFolderLock::Result::Locked) << message;
            locks.push_back(std::move(lock));
        }
        folders.push_back(pc);
    }
};

// The rows of the table as the browser holds them: folder, state, subject, period, first warning.
struct DomRow {
    std::string folder, state, subject, period, warning;
};

std::vector<DomRow> RowsOf(const std::string& dom) {
    std::vector<DomRow> rows;
    // Expects the attributes in exactly this order. The lazy group ends at the first closing row
    // tag, so two rows are not joined into one, and as the dot matches no line break, a row has to
    // stand on a single line. The heading row has no data-folder and is passed over.
    static const std::regex row("<tr class=\"[^\"]*\" data-folder=\"([^\"]*)\" data-state=\"([^\"]*)\">(.*?)</tr>");
    static const std::regex subject("<td class=\"subject\">([^<]*)</td>");
    static const std::regex period("<td class=\"period\">([^<]*)</td>");
    static const std::regex warning("<li>([^<]*)</li>");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator(); ++it) {
        DomRow r{(*it)[1], (*it)[2], "", "", ""};
        // A copy with a name of its own, because the matches in `m` point into the searched string
        // and a temporary would be gone.
        const std::string cells = (*it)[3];
        std::smatch m;
        // Takes the first match in the row; a field without one stays empty, as the warning of a
        // healthy run does.
        if (std::regex_search(cells, m, subject)) r.subject = m[1];
        if (std::regex_search(cells, m, period)) r.period = m[1];
        if (std::regex_search(cells, m, warning)) r.warning = m[1];
        rows.push_back(r);
    }
    return rows;
}

TEST(MonitorProgram, ThePageInARealBrowserShowsEveryFolder) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Chromium is missing: scripts/install-deps";
    Fixture f;
    // Ages of 2 s and 300 s put the first folder in a normal run and the second into a stall. The
    // third is as fresh as the first but has no lock, which is what makes it cut off.
    f.Add("pc1", "P01", 12, true, 2);
    f.Add("pc2", "P02", 40, true, 300);
    f.Add("pc3", "P03", 7, false, 2);
    ProgramUnderTest monitor(kMonitor, f.root.path(), MonitorOn(f.folders));
    // Wait until the folders were read once.
    DataHolding(monitor.port(), {"P01", "P02", "P03"});

    // Chromium on a closed network: no sandbox (root), no GPU, none of its own fetches, a fresh profile. The
    // virtual time lets the page's refresh run without waiting for it.
    const std::string profile = f.root.file("chromium-profile");
    const auto [dom, status] = Output(
        "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
        "--disable-component-update --no-first-run --disable-dev-shm-usage --user-data-dir=" +
        profile + " --virtual-time-budget=10000 --dump-dom http://127.0.0.1:" + std::to_string(monitor.port()) +
        "/ 2>/dev/null");
    // Also fails when timeout had to stop the browser, which gives 124.
    ASSERT_EQ(status, 0);
    // The page's script fetched the page again and put its rows in place.
    EXPECT_NE(dom.find("data-refreshes=\""), std::string::npos) << dom.substr(0, 2000);
    const std::vector<DomRow> rows = RowsOf(dom);
    // Has to stop the test, since the checks below index the rows without looking at their number.
    ASSERT_EQ(rows.size(), 3u) << dom;
    EXPECT_EQ(rows[0].folder, f.folders[0]);
    EXPECT_EQ(rows[0].state, "in-run");
    EXPECT_EQ(rows[0].subject, "P01");
    EXPECT_EQ(rows[0].period, "12 of 100");
    EXPECT_EQ(rows[0].warning, "");
    EXPECT_EQ(rows[1].subject, "P02");
    EXPECT_EQ(rows[1].period, "40 of 100");
    // Compares the beginning only: the age was 300 s when the file was written and has grown by
    // the seconds the browser needed.
    EXPECT_EQ(rows[1].warning.rfind("stalled: no new line for 5 min", 0), 0u) << rows[1].warning;
    EXPECT_EQ(rows[2].state, "cut-off");
    EXPECT_EQ(rows[2].subject, "P03");
    EXPECT_EQ(rows[2].warning, "cut off: the run has no end line and no program holds the folder");
}

}  // namespace
