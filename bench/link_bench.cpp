// The model link's speed on one screen, measured against the real wendrick4
// over loopback in one run of this program:
//   - a raw loopback echo and a BATCH period round trip (DECISION sent, state
//     report received, the period's log line written), interleaved so both
//     see the same machine, and their ratio;
//   - a run's start (SIMULATION RESET and login, to the initial state);
//   - a whole 100-period BATCH run (reset to last report) and runs per second;
//   - two programs on two ports (each its own data folder) against one;
//   - the length of a NONBATCH period and of its two display phases.
//
//   link_bench [path/to/wendrick4] [periods=5000]
#include <algorithm>
#include <atomic>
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

// A plain echo server on loopback: one client, bytes echoed back as they come.
class EchoServer {
public:
    EchoServer() : port_(FreePort()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        thread_ = std::thread([this] {
            int c = ::accept(listener_, nullptr, nullptr);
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
    }
    ~EchoServer() {
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int port_;
    int listener_ = -1;
    std::thread thread_;
};

std::string SetupText(int maxTrial) {
    return "MaxTrial = " + std::to_string(maxTrial) +
           "\r\nInitialAmountInTank = 2\r\nGoalLinePoisition = 4\r\nInitialBackOrder = 0\r\n"
           "InitialForwardDischarge = 0\r\nMaxNumberOfAScenarioType = 100\r\ninFlowDelayValue = 2\r\n"
           "inFlowDelayLength = 0\r\noutFlowDelayValue = 2\r\noutFlowDelayLength = 0\r\n";
}

void WriteSetup(const std::filesystem::path& dir, int maxTrial) {
    std::ofstream(dir / "Setup.txt", std::ios::binary | std::ios::trunc) << SetupText(maxTrial);
}

bool IsState(const std::string& reply, int t) { return reply.rfind("STATE TIME " + std::to_string(t) + " ", 0) == 0; }

[[noreturn]] void Fail(const std::string& what, const std::string& reply) {
    std::fprintf(stderr, "%s: unexpected reply: %s\n", what.c_str(), reply.c_str());
    std::exit(1);
}

// Periods per second of one client playing a BATCH run of `periods` periods.
double PeriodsPerSecond(Client& c, int periods) {
    const std::string login = c.Exchange("ENTRY-ID bench VERSION BATCH\n");
    if (!IsState(login, 0)) Fail("login", login);
    const auto t0 = Clock::now();
    for (int t = 1; t <= periods; ++t) {
        const std::string r = c.Exchange("DECISION UI 1 UO 1\n");
        if (!IsState(r, t)) Fail("period", r);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    c.Exchange("SIMULATION RESET\n");
    return periods / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string exe = argc > 1 ? argv[1] : std::string(WENDRICK_BIN_DIR) + "/wendrick4";
    const int periods = argc > 2 ? std::atoi(argv[2]) : 5000;
    const auto base = std::filesystem::temp_directory_path() / ("wendrick-bench-" + std::to_string(::getpid()));
    const auto dirA = base / "a";
    const auto dirB = base / "b";
    std::filesystem::create_directories(dirA);
    std::filesystem::create_directories(dirB);
    WriteSetup(dirA, periods);
    WriteSetup(dirB, periods);

    const std::filesystem::path exePath(exe);
    const std::string name = exePath.filename().string();
    const std::string binDir = exePath.parent_path().string();

    std::vector<double> echoRtts, periodRtts, starts, runs;
    double one = 0, two = 0, nonbatch = 0, periodCpu = 0;
    {
        ProgramUnderTest program(name, dirA, binDir);
        Client c = program.Connect();

        // Echo and period interleaved, so both see the same load.
        EchoServer echo;
        Client e;
        e.Connect(echo.port());
        const std::string echoLine = "DECISION UI 3 UO 1 EI 2 EO 1\r\n";
        if (!IsState(c.Exchange("ENTRY-ID bench VERSION BATCH\n"), 0)) Fail("login", "");
        const double cpuBefore = program.CpuSeconds();
        for (int t = 1; t <= periods; ++t) {
            auto t0 = Clock::now();
            e.Send(echoLine);
            e.ReadLine();
            echoRtts.push_back(Micros(Clock::now() - t0));
            const std::string d = "DECISION UI " + std::to_string(t % 4) + " UO 1 EI 0.5 EO 0.25\n";
            t0 = Clock::now();
            const std::string reply = c.Exchange(d);
            periodRtts.push_back(Micros(Clock::now() - t0));
            if (!IsState(reply, t)) Fail("period " + std::to_string(t), reply);
        }
        periodCpu = (program.CpuSeconds() - cpuBefore) / periods * 1e6;
        e.Close();

        // A run's start: reset and login, to the initial state.
        WriteSetup(dirA, 100);
        for (int r = 0; r < 200; ++r) {
            const auto t0 = Clock::now();
            c.Exchange("SIMULATION RESET\n");
            const std::string reply = c.Exchange("ENTRY-ID bench VERSION BATCH\n");
            starts.push_back(Micros(Clock::now() - t0));
            if (!IsState(reply, 0)) Fail("run start", reply);
        }
        // Whole 100-period runs, reset to the last report.
        for (int r = 0; r < 30; ++r) {
            const auto t0 = Clock::now();
            c.Exchange("SIMULATION RESET\n");
            c.Exchange("ENTRY-ID bench VERSION BATCH\n");
            std::string last;
            for (int t = 1; t <= 100; ++t) last = c.Exchange("DECISION UI 1 UO 1\n");
            runs.push_back(Micros(Clock::now() - t0) / 1000.0);
            if (!IsState(last, 100)) Fail("100-period run", last);
        }
        c.Exchange("SIMULATION RESET\n");

        // One program, then two programs at once, each with its own client.
        WriteSetup(dirA, periods);
        one = PeriodsPerSecond(c, periods);
        {
            ProgramUnderTest second(name, dirB, binDir);
            Client c2 = second.Connect();
            std::atomic<double> rateB{0};
            std::thread other([&] { rateB = PeriodsPerSecond(c2, periods); });
            const double rateA = PeriodsPerSecond(c, periods);
            other.join();
            two = rateA + rateB;
            c2.Send("QUIT\n");
            second.WaitForExit();
        }

        // A NONBATCH period: two display phases, each held 2000 ms.
        WriteSetup(dirA, 2);
        c.Exchange("ENTRY-ID bench VERSION NONBATCH\n");
        const auto t0 = Clock::now();
        const std::string reply = c.Exchange("DECISION UI 1 UO 1\n");
        nonbatch = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (reply.find("STATE TIME 1 ") == std::string::npos) Fail("NONBATCH period", reply);
        c.Send("QUIT\n");
        program.WaitForExit();
    }

    const Stats echo = Summarise(echoRtts);
    const Stats period = Summarise(periodRtts);
    const Stats start = Summarise(starts);
    const Stats run = Summarise(runs);
    std::printf("loopback echo round trip:   median %8.1f us   p99 %8.1f us\n", echo.median, echo.p99);
    std::printf("BATCH period round trip:    median %8.1f us   p99 %8.1f us   (%d periods)\n", period.median,
                period.p99, periods);
    std::printf("program CPU per period:     %8.1f us   (user + system, while the periods above ran)\n", periodCpu);
    std::printf("ratio period/echo:          median %8.2f      p99 %8.2f\n", period.median / echo.median,
                period.p99 / echo.p99);
    std::printf("run start (reset + login):  median %8.1f us   p99 %8.1f us   (200 starts)\n", start.median, start.p99);
    std::printf("100-period BATCH run:       median %8.2f ms   p99 %8.2f ms   (30 runs, reset to last report)\n",
                run.median, run.p99);
    std::printf("runs per second:                   %8.0f\n", 1000.0 / run.median);
    std::printf("periods per second:         one program %8.0f   two programs %8.0f   scaling %.2fx\n", one, two,
                two / one);
    std::printf("NONBATCH period:                   %8.0f ms   (two phases of %.0f ms each)\n", nonbatch, nonbatch / 2);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return 0;
}
