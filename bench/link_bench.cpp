// Measures, in one run, the raw loopback TCP echo round trip and the BATCH
// period round trip of the real wendrick4 (DECISION sent, state report
// received, the period's log line included), and the time of a whole
// 100-period BATCH run from login to the last state report.
//
//   link_bench [path/to/wendrick4] [periods=1000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/ProgramUnderTest.h"

using namespace wendrick::testing;
using Clock = std::chrono::steady_clock;

namespace {

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
    double median, p99;
};

Stats Summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// A plain echo server on loopback: one client, lines echoed back as they come.
std::vector<double> EchoRoundTrips(int count) {
    const int port = FreePort();
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    std::thread server([listener] {
        int c = ::accept(listener, nullptr, nullptr);
        int on = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(c);
    });
    std::vector<double> rtts;
    {
        Client c;
        c.Connect(port);
        const std::string line = "DECISION UI 3 UO 1 EI 2 EO 1\r\n";
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            c.Send(line);
            c.ReadLine();
            rtts.push_back(Micros(Clock::now() - t0));
        }
    }
    server.join();
    ::close(listener);
    return rtts;
}

std::string SetupText(int maxTrial) {
    return "MaxTrial = " + std::to_string(maxTrial) +
           "\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
           "InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\ninFlowDelayValue = 2\r\n"
           "inFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string exe = argc > 1 ? argv[1] : std::string(WENDRICK_BIN_DIR) + "/wendrick4";
    const int periods = argc > 2 ? std::atoi(argv[2]) : 1000;
    const auto dir = std::filesystem::temp_directory_path() / ("wendrick-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Setup.txt", std::ios::binary) << SetupText(periods);

    const std::filesystem::path exePath(exe);
    ProgramUnderTest program(exePath.filename().string(), dir, exePath.parent_path().string());

    const Stats echo = Summarise(EchoRoundTrips(periods));

    std::vector<double> rtts;
    {
        Client c = program.Connect();
        c.Exchange("ENTRY-ID bench VERSION BATCH\n");
        for (int t = 1; t <= periods; ++t) {
            const std::string d = "DECISION UI " + std::to_string(t % 4) + " UO 1 EI 0.5 EO 0.25\n";
            const auto t0 = Clock::now();
            const std::string reply = c.Exchange(d);
            rtts.push_back(Micros(Clock::now() - t0));
            if (reply.rfind("STATE TIME " + std::to_string(t) + " ", 0) != 0) {
                std::fprintf(stderr, "unexpected reply in period %d: %s\n", t, reply.c_str());
                return 1;
            }
        }
        c.Exchange("SIMULATION RESET\n");
        // Whole 100-period runs, login to the last state report.
        std::ofstream(dir / "Setup.txt", std::ios::binary | std::ios::trunc) << SetupText(100);
        std::vector<double> runs;
        for (int r = 0; r < 20; ++r) {
            const auto t0 = Clock::now();
            c.Exchange("ENTRY-ID bench VERSION BATCH\n");
            for (int t = 1; t <= 100; ++t) c.Exchange("DECISION UI 1 UO 1\n");
            runs.push_back(Micros(Clock::now() - t0) / 1000.0);
            c.Exchange("SIMULATION RESET\n");
        }
        const Stats period = Summarise(rtts);
        const Stats run = Summarise(runs);
        std::printf("loopback echo round trip:   median %8.1f us   p99 %8.1f us\n", echo.median, echo.p99);
        std::printf("BATCH period round trip:    median %8.1f us   p99 %8.1f us   (%d periods)\n", period.median,
                    period.p99, periods);
        std::printf("ratio period/echo:          median %8.2f      p99 %8.2f\n", period.median / echo.median,
                    period.p99 / echo.p99);
        std::printf("100-period BATCH run:       median %8.2f ms   p99 %8.2f ms   (20 runs, login to last report)\n",
                    run.median, run.p99);
        c.Send("QUIT\n");
    }
    program.WaitForExit();
    std::filesystem::remove_all(dir);
    return 0;
}
