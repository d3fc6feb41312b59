// The real programs where things go wrong: unusable setup files, a taken
// port, a busy data folder, idle and unfinished clients, a period log or run
// ledger that cannot be written. Each checks what a script sees: the exit
// status and the message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "recording/RunLedger.h"
#include "testsupport/ProgramUnderTest.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/TestFiles.h"

using namespace wendrick::testing;

namespace {

const char* kInitial = "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1";

std::string Utf16Le(const std::string& text) {
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

std::size_t CountLinesWith(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// A setup file that cannot be used ends the program at the login with
// "Configuration failed", a second line saying what is wrong, and status 1.
// A UTF-8 byte-order mark is no fault.
TEST(Failures, SetupFilesAtTheLogin) {
    struct Case {
        const char* name;
        std::function<void(const std::string& setupPath)> write;
        std::vector<std::string> messageParts;  // empty: the login is accepted
    };
    const Case cases[] = {
        {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, {"not a regular file", "Setup.txt"}},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, {"not a regular file", "Setup.txt"}},
        {"a link to /dev/zero",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         {"not a regular file", "Setup.txt"}},
        {"UTF-8 byte-order mark",
         [](const std::string& p) {
             // The mark sits right in front of the first key.
             const std::string text = SetupText();
             WriteFile(p, "\xEF\xBB\xBF" + text.substr(text.find("MaxTrial")));
         },
         {}},
        {"UTF-16", [](const std::string& p) { WriteFile(p, Utf16Le(SetupText())); }, {"not 8-bit text"}},
        {"huge MaxTrial",
         [](const std::string& p) { WriteFile(p, SetupText("MaxTrial = 2147483647\r\n")); },
         {"MaxTrial", "\"2147483647\"", "at most 32767"}},
        {"MaxTrial one above the limit",
         [](const std::string& p) { WriteFile(p, SetupText("MaxTrial = 32768\r\n")); },
         {"MaxTrial", "\"32768\""}},
        {"amount that overflows in drawing units",
         [](const std::string& p) { WriteFile(p, SetupText("InitialAmountInTank = 1e306\r\n")); },
         {"InitialAmountInTank", "\"1e306\""}},
        {"goal that overflows in drawing units",
         [](const std::string& p) { WriteFile(p, SetupText("GoalLinePoisition = -1e306\r\n")); },
         {"GoalLinePoisition", "\"-1e306\""}},
        {"a line over 64 KiB",
         [](const std::string& p) { WriteFile(p, "' " + std::string(200 * 1024, 'x') + "\r\n" + SetupText()); },
         {"line 1 is longer than 65536 bytes"}},
        {"control characters in a value",
         [](const std::string& p) { WriteFile(p, SetupText(std::string("MaxTrial = 1") + '\0' + " \x1b[31m\r\n")); },
         {"MaxTrial", "\"1\\x00 \\x1B[31m\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.write(dir.file("Setup.txt"));
        ProgramOptions options;
        options.stderrPath = dir.file("stderr.txt");
        ProgramUnderTest program("wendrick4", dir.path(), options);
        Client client = program.Connect();
        if (c.messageParts.empty()) {
            EXPECT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
            client.Send("QUIT\n");
            EXPECT_EQ(program.WaitForExit(), 0);
            continue;
        }
        client.Send("ENTRY-ID m01 VERSION BATCH\n");
        EXPECT_EQ(program.WaitForExit(), 1);
        const std::string err = ReadFile(dir.file("stderr.txt"));
        EXPECT_NE(err.find("Configuration failed\n"), std::string::npos) << err;
        for (const auto& part : c.messageParts) EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
    }
}

// A socket of the test's own that holds a loopback port.
struct PortHolder {
    PortHolder() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PortHolder() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// Every way the program refuses to start: a message on standard error that
// names what is at fault, and a status other than 0.
TEST(Failures, ExitStatusesOfARefusedStart) {
    TempDir busyDir;
    WriteFile(busyDir.file("Setup.txt"), SetupText());
    ProgramUnderTest holder("wendrick4", busyDir.path());
    PortHolder takenPort;

    struct Case {
        const char* name;
        ProgramOptions options;
        bool busyFolder;
        int status;
        std::vector<std::string> messageParts;
    };
    const Case cases[] = {
        {"port variable not a number",
         {{}, {{"WENDRICK_LINK_PORT", "abc"}}, {}, false, 0},
         false,
         2,
         {"WENDRICK_LINK_PORT", "\"abc\""}},
        {"port variable out of range",
         {{}, {{"WENDRICK_LINK_PORT", "70000"}}, {}, false, 0},
         false,
         2,
         {"WENDRICK_LINK_PORT", "\"70000\""}},
        {"--listen without an address", {{"--listen"}, {}, {}, false, 0}, false, 2, {"--listen"}},
        {"--listen with no IP address", {{"--listen", "lab-pc"}, {}, {}, false, 0}, false, 2, {"--listen", "lab-pc"}},
        {"port taken", {{}, {}, {}, false, takenPort.port}, false, 3, {"could not listen", "127.0.0.1"}},
        {"data folder held by another program",
         {},
         true,
         5,
         {busyDir.path().string(), "process id " + std::to_string(holder.pid())}},
    };
    for (const auto& c : cases) {
        for (const char* edition : {"wendrick3", "wendrick4"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + edition);
            TempDir dir;
            WriteFile(dir.file("Setup.txt"), SetupText());
            CreateResultsDb(dir.file("Lorvane.mdb"));  // wendrick3 checks it at start
            ProgramOptions options = c.options;
            options.stderrPath = dir.file("stderr.txt");
            options.waitUntilListening = false;
            ProgramUnderTest program(edition, c.busyFolder ? busyDir.path() : dir.path(), options);
            EXPECT_EQ(program.WaitForExit(20000), c.status);
            const std::string err = ReadFile(dir.file("stderr.txt"));
            for (const auto& part : c.messageParts) EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
        }
    }
    // The holder was not disturbed by any of them.
    Client client = holder.Connect();
    EXPECT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
}

// The model link listens on loopback only, unless --listen names another
// address. (Only the listening socket is looked at: no other address is used.)
TEST(Failures, ListensOnLoopbackUnlessToldOtherwise) {
    auto listeningAddresses = [](int port) {
        std::ifstream in("/proc/net/tcp");
        std::vector<std::string> found;
        char portHex[8];
        std::snprintf(portHex, sizeof portHex, "%04X", port);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string slot, local, remote, state;
            words >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == portHex)
                found.push_back(local.substr(0, local.size() - 5));
        }
        return found;
    };
    // The program listens again a moment after the start-up probe has left.
    auto waitForListening = [&](int port) {
        for (int i = 0; i < 200; ++i) {
            const auto found = listeningAddresses(port);
            if (!found.empty()) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::vector<std::string>{};
    };
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText());
    CreateResultsDb(dir.file("Lorvane.mdb"));  // wendrick3 checks it at start
    {
        ProgramUnderTest program("wendrick4", dir.path());
        EXPECT_EQ(waitForListening(program.port()), std::vector<std::string>{"0100007F"});  // 127.0.0.1
    }
    ProgramOptions options;
    options.args = {"--listen", "127.0.0.1"};
    ProgramUnderTest program("wendrick3", dir.path(), options);
    EXPECT_EQ(waitForListening(program.port()), std::vector<std::string>{"0100007F"});
    Client client = program.Connect();
    EXPECT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    client.Send("QUIT\n");
    EXPECT_EQ(program.WaitForExit(), 0);
}

// Nobody holds the one client slot for ever: a client that does not log in
// within the limit is dropped, and the link listens again; a logged-in client
// is not. An unfinished message is echoed cut short, control characters
// escaped. (The limit is shortened from 60 s for the test.)
TEST(Failures, IdleAndUnfinishedClientsAreDropped) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText());
    ProgramOptions options;
    options.environment = {{"WENDRICK_LINK_TIMEOUT_MS", "1500"}};
    options.stderrPath = dir.file("stderr.txt");
    ProgramUnderTest program("wendrick4", dir.path(), options);
    {
        Client silent = program.Connect();
        EXPECT_TRUE(silent.ClosedByPeer(20000));
    }
    {
        // Bad logins do not restart the limit.
        Client bad = program.Connect();
        bool closed = false;
        for (int i = 0; i < 200 && !closed; ++i) {  // one every 100 ms, for up to 20 s
            bad.Send("ENTRY-ID m01 VERSION batch\n");
            closed = !bad.ReadLine(5000).has_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(closed);
    }
    Client client = program.Connect();
    EXPECT_EQ(client.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    EXPECT_TRUE(client.Silent(3000));  // logged in: kept past the limit
    EXPECT_EQ(client.Exchange("DECISION UI 1\n").rfind("STATE TIME 1 ", 0), 0u);
    // An unfinished message that looks like markup, with a control character.
    client.Send("<h1>EXPIRED</h1>\x01" + std::string(500, 'A'));
    EXPECT_TRUE(client.ClosedByPeer(20000));
    EXPECT_TRUE(program.Running());
    // The message follows the drop.
    const std::string echo = "Got *<h1>EXPIRED</h1>\\x01" + std::string(200 - 17, 'A') + "...* with end character";
    std::string err;
    for (int i = 0; i < 200 && err.find(echo) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        err = ReadFile(dir.file("stderr.txt"));
    }
    EXPECT_NE(err.find(echo), std::string::npos) << err;
    // The link listens again after every drop.
    Client again = program.Connect();
    EXPECT_EQ(again.Exchange("ENTRY-ID m02 VERSION BATCH\n"), kInitial);
}

// A client that sends and never reads cannot make the program hold its
// replies without end: once more than the link's bound waits unread, the
// client is dropped (the program closes the connection and names it on
// standard error), its run ends as the client lost, and the link serves the
// next client.
TEST(Failures, AClientThatNeverReadsIsDropped) {
    TempDir dir;
    WriteFile(dir.file("Setup.txt"), SetupText());
    ProgramOptions options;
    options.stderrPath = dir.file("stderr.txt");
    ProgramUnderTest program("wendrick4", dir.path(), options);
    Client c = program.Connect();
    ASSERT_EQ(c.Exchange("ENTRY-ID m01 VERSION BATCH\n"), kInitial);
    ASSERT_EQ(c.Exchange("DECISION UI 1\n").rfind("STATE TIME 1 ", 0), 0u);
    // Decisions in a wrong form: each reply echoes its 60 KB.
    const std::string decision = "DECISIONS UI 1 UO 0 " + std::string(60000, 'x') + "\n";
    const std::string peer = "127.0.0.1:" + std::to_string(c.LocalPort());
    const auto dropped = [&] { return ReadFile(dir.file("stderr.txt")).find(peer) != std::string::npos; };
    std::size_t sent = 0;
    for (int i = 0; i < 4000 && !dropped(); ++i) {  // up to 240 MB of replies
        if (!c.Send(decision)) break;
        sent += decision.size();
        c.TakenIn(5000);  // one message per read
    }
    for (int i = 0; i < 200 && !dropped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string err = ReadFile(dir.file("stderr.txt"));
    EXPECT_NE(err.find("client at " + peer + " left more than 1048576 bytes of replies unread"), std::string::npos)
        << err << "\n(sent " << sent << " bytes)";
    EXPECT_TRUE(c.DrainUntilClosed()) << "the connection is still open";
    EXPECT_TRUE(program.Running());

    // The run's end line: the client lost, after its one period.
    wendrick::LedgerContents ledger;
    for (int i = 0; i < 200 && ledger.entries.size() < 2; ++i) {
        std::ifstream in(dir.file("Runs.txt"), std::ios::binary);
        ledger = wendrick::ReadRunLedger(in, "Runs.txt");
        if (ledger.entries.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ledger.entries.size(), 2u);
    EXPECT_STREQ(wendrick::RunEndingText(ledger.entries[1].line.ending), "client-lost");
    EXPECT_EQ(ledger.entries[1].line.periods, 1);

    Client next = program.Connect();
    EXPECT_EQ(next.Exchange("ENTRY-ID m02 VERSION BATCH\n"), kInitial);
    next.Send("QUIT\n");
    EXPECT_EQ(program.WaitForExit(), 0);
}

// A file of the program's own ending `gap` bytes short of `limit`, so that
// the next line would cross the limit part-way.
void FileEndingShortOf(const std::string& path, const std::string& header, std::size_t limit, std::size_t gap) {
    std::string text = header + "\r\n";
    while (text.size() + 64 < limit - gap) text += std::string(60, 'x') + "\r\n";
    text += std::string(limit - gap - text.size() - 2, 'y') + "\r\n";
    WriteFile(path, text);
}

// The program started under a file size limit: lowered in this process only
// while the program is forked, so that the program inherits it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        const rlimit r{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
};

// Data.txt or Runs.txt that cannot be written: a directory, a FIFO with or
// without a reader, a file at the program's file size limit. A model client's
// runs go on: its logins get their initial state, its periods their replies;
// the failures are lines on standard error naming the file (the period log's
// once per run), the file is left as it was, and SIGTERM ends the program.
// Once the cause is gone the next line is written, in a new file that begins
// with the header.
TEST(Failures, UnwritableDataFilesNeverHoldUpAModelClient) {
    constexpr rlim_t kLimit = 64 * 1024;
    struct Case {
        const char* name;
        const char* file;  // Data.txt or Runs.txt
        std::function<void(const std::string& path)> make;
        const char* says;
        bool reader = false;     // the test holds the FIFO open for reading
        bool sizeLimit = false;  // the program runs with a file size limit the file has nearly reached
    };
    const auto directory = [](const std::string& p) { ::mkdir(p.c_str(), 0755); };
    const auto fifo = [](const std::string& p) { ::mkfifo(p.c_str(), 0644); };
    const Case cases[] = {
        {"Data.txt a directory", "Data.txt", directory, "is not a regular file"},
        {"Data.txt a FIFO", "Data.txt", fifo, "is not a regular file"},
        {"Data.txt a FIFO with a reader", "Data.txt", fifo, "is not a regular file", true},
        {"Data.txt at the file size limit", "Data.txt",
         [](const std::string& p) { FileEndingShortOf(p, "Subject\tVersion", kLimit, 30); }, "File too large", false,
         true},
        {"Runs.txt a directory", "Runs.txt", directory, "is not a regular file"},
        {"Runs.txt a FIFO", "Runs.txt", fifo, "is not a regular file"},
        {"Runs.txt a FIFO with a reader", "Runs.txt", fifo, "is not a regular file", true},
        {"Runs.txt at the file size limit", "Runs.txt",
         [](const std::string& p) { FileEndingShortOf(p, "RunId\tEvent", kLimit, 30); }, "File too large", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir.file("Setup.txt"), SetupText());
        const std::string path = dir.file(c.file);
        const bool periodLog = std::string(c.file) == "Data.txt";
        c.make(path);
        const int reader = c.reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const std::string before = FileSnapshot(path);
        ProgramOptions options;
        options.stderrPath = dir.file("stderr.txt");
        std::optional<FileSizeLimit> limit;
        if (c.sizeLimit) limit.emplace(kLimit);
        ProgramUnderTest program("wendrick4", dir.path(), options);
        limit.reset();

        Client client = program.Connect();
        for (const char* name : {"m01", "m02"}) {
            EXPECT_EQ(client.Exchange(std::string("ENTRY-ID ") + name + " VERSION BATCH\n"), kInitial);
            for (int t = 1; t <= 2; ++t)
                EXPECT_EQ(client.Exchange("DECISION UI 1\n").rfind("STATE TIME " + std::to_string(t) + " ", 0), 0u);
            if (name[2] == '1') {
                EXPECT_EQ(client.Exchange("SIMULATION RESET\n"), "SIMULATION_RESETED");
            }
        }
        EXPECT_TRUE(FileSnapshot(path) == before) << "the file changed";
        if (reader >= 0) ::close(reader);
        // The cause goes away (a limit stays with the program).
        if (!c.sizeLimit) std::filesystem::remove(path);
        EXPECT_EQ(client.Exchange("DECISION UI 1\n").rfind("STATE TIME 3 ", 0), 0u);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(), 0);

        const std::string err = ReadFile(dir.file("stderr.txt"));
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        if (periodLog) {
            EXPECT_EQ(CountLinesWith(err, "The period log"), 2u) << err;  // one per run
        }
        const std::string now = FileSnapshot(path);
        if (c.sizeLimit) {
            EXPECT_TRUE(now == before) << "the file changed; it now ends \"" << now.substr(now.size() - 40) << '"';
        } else if (periodLog) {
            // The period played after the cause went away, header first.
            EXPECT_EQ(now.rfind("file:Subject\t", 0), 0u) << now;
            EXPECT_EQ(CountLinesWith(now, "m02\tBATCH\t3\t"), 1u) << now;
            EXPECT_EQ(CountLinesWith(now, "m01\t"), 0u) << now;
        } else {
            // The end line of the second run, header first.
            EXPECT_EQ(now.rfind("file:RunId\t", 0), 0u) << now;
            EXPECT_EQ(CountLinesWith(now, "\tend\twendrick4\t"), 1u) << now;
            EXPECT_EQ(CountLinesWith(now, "\tsignal\t"), 1u) << now;  // Ending, then the start lines' Build
        }
    }
}

}  // namespace
