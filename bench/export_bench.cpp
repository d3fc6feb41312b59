// The export of a big data folder: generates folders of back-to-back model
// runs (Data.txt and Runs.txt as the programs write them, 100 periods a run
// by default) of two sizes, the second twice the first, and runs each
// wendrick-export given on them one after the other, on the same files in
// the same minutes. Prints per program and size the wall and CPU time, the
// rate in MB of Data.txt per second, the peak resident memory, and how the
// time grew from the smaller folder to the larger.
//
//   export_bench [--mb N] [--periods P] [--dir DIR] [--keep] [--version] [EXPORT...]
//
// N is the larger folder's Data.txt in MB (default 500; the smaller is
// N / 2), EXPORT the wendrick-export programs to compare (default: this
// build's). The folders go to DIR (default a new folder under the system's
// temporary folder), removed at the end unless --keep. Mind the disk: the
// folders take 1.5 N MB, and each export writes about 2.5 times its
// Data.txt while it runs (removed after each run).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/BuildVersion.h"
#include "core/NumberText.h"
#include "recording/PeriodLog.h"
#include "recording/RunLedger.h"

using namespace wendrick;
namespace fs = std::filesystem;

namespace {

// The ledger's line without its last column, Build: as the builds before it
// wrote it, which every export compared reads.
std::string WithoutBuild(std::string line) { return line.erase(line.rfind('\t')); }

// Appends runs of `periods` periods to the folder until Data.txt holds
// `bytes`; the ledger gets each run's start and end line.
void Generate(const fs::path& folder, std::uint64_t bytes, int periods, unsigned seed) {
    fs::create_directories(folder);
    std::FILE* log = std::fopen((folder / "Data.txt").c_str(), "wb");
    std::FILE* ledger = std::fopen((folder / "Runs.txt").c_str(), "wb");
    if (!log || !ledger) {
        std::fprintf(stderr, "export_bench: cannot write into %s\n", folder.c_str());
        std::exit(1);
    }
    std::setvbuf(log, nullptr, _IOFBF, 1 << 20);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> flow(0, 40);
    std::string text = PeriodLogHeaderLine() + "\r\n";
    std::fwrite(text.data(), 1, text.size(), log);
    std::uint64_t size = text.size();
    text = WithoutBuild(RunLedgerHeaderLine()) + "\r\n";
    std::fwrite(text.data(), 1, text.size(), ledger);
    for (long run = 1; size < bytes; ++run) {
        RunLedgerLine l;
        l.id = {NewRunId(), "wendrick4", "labpc07", "m" + std::to_string(run), "BATCH"};
        l.date = {2026, 12, 15};
        l.time = {static_cast<int>(36000 + run % 40000)};
        l.dataBytes = size;
        l.setup = {std::to_string(periods), "2", "4", "0", "0", "100", "2", "0", "2", "0"};
        text = WithoutBuild(RunLedgerText(l)) + "\r\n";
        std::fwrite(text.data(), 1, text.size(), ledger);
        double amount = 2, total = 5;
        for (int t = 1; t <= periods; ++t) {
            const double in = flow(rng) / 10.0, out = flow(rng) / 10.0, envIn = flow(rng) / 20.0;
            amount += in - out + envIn;
            const double bonus = std::abs(amount - 4) <= 0.1 ? 0.05 : 0;
            total += bonus;
            const std::string clock = FormatTime(TimeOfDay{l.time.seconds + t / 10});
            text = l.id.subject + "\tBATCH\t" + std::to_string(t) + "\t2026-12-15\t" + clock + "\t" + clock + "\t" +
                   FormatGeneral(bonus) + "\t" + FormatGeneral(total) + "\t" + FormatGeneral(in) + "\t" +
                   FormatGeneral(out) + "\t" + FormatGeneral(envIn) + "\t0\t" + FormatGeneral(amount) + "\t" +
                   FormatGeneral(in * 2) + "\t" + FormatGeneral(in * t) + "\t" + FormatGeneral(out) + "\t" +
                   FormatGeneral(out * t) + "\t4\t2\t2\t0.1\t0.1\r\n";
            std::fwrite(text.data(), 1, text.size(), log);
            size += text.size();
        }
        l.isStart = false;
        l.dataBytes = size;
        l.periods = periods;
        l.totalBonus = FormatGeneral(total);
        text = WithoutBuild(RunLedgerText(l)) + "\r\n";
        std::fwrite(text.data(), 1, text.size(), ledger);
    }
    std::fclose(log);
    std::fclose(ledger);
}

struct Measured {
    bool ok = false;
    double wall = 0, cpu = 0, peakMb = 0;
};

// Runs `program` on `folder`; its times and peak memory from the system.
Measured Export(const std::string& program, const fs::path& folder, const fs::path& out) {
    Measured m;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string err = (out.string() + ".stderr");
        std::freopen(err.c_str(), "w", stderr);
        ::execl(program.c_str(), program.c_str(), folder.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return m;
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

int Usage(const char* why, int status) {
    std::fprintf(status ? stderr : stdout,
                 "%s%susage: export_bench [--mb N] [--periods P] [--dir DIR] [--keep] [--version] [EXPORT...]\n"
                 "  N        the larger folder's Data.txt in MB (default 500); the smaller is N / 2\n"
                 "  P        periods a run (default 100)\n"
                 "  DIR      where the folders are generated (default: a new folder in the temporary folder)\n"
                 "  --keep   leave the folders there\n"
                 "  EXPORT   wendrick-export programs to compare (default: this build's)\n",
                 why, *why ? "\n" : "");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 500;
    int periods = 100;
    fs::path dir = fs::temp_directory_path() / ("wendrick-export-bench-" + std::to_string(::getpid()));
    bool keep = false;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return Usage("", 0);
        if (a == "--version") {
            std::printf("%s\n", VersionLine("export_bench").c_str());
            return 0;
        }
        if (a == "--keep") {
            keep = true;
        } else if ((a == "--mb" || a == "--periods" || a == "--dir") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--dir") {
                dir = v;
            } else {
                char* end = nullptr;
                const double n = std::strtod(v.c_str(), &end);
                if (*end || !(n > 0)) return Usage((a + " needs a positive number").c_str(), 2);
                if (a == "--mb") mb = n;
                if (a == "--periods") periods = static_cast<int>(n);
            }
        } else if (a.rfind("--", 0) == 0) {
            return Usage(("unknown option " + a).c_str(), 2);
        } else {
            programs.push_back(a);
        }
    }
    if (programs.empty()) programs.push_back(std::string(WENDRICK_BIN_DIR) + "/wendrick-export");

    const std::uint64_t large = static_cast<std::uint64_t>(mb * 1e6);
    const std::vector<std::pair<std::string, std::uint64_t>> sizes = {{"half", large / 2}, {"full", large}};
    std::printf("export_bench: runs of %d periods; Data.txt of %.0f MB and %.0f MB in %s\n", periods, mb / 2, mb,
                dir.c_str());
    std::fflush(stdout);
    for (const auto& [name, bytes] : sizes) {
        const auto t0 = std::chrono::steady_clock::now();
        Generate(dir / name, bytes, periods, 17);
        std::printf("generated %s: Data.txt %.1f MB, Runs.txt %.1f MB (%.1f s)\n", name.c_str(),
                    static_cast<double>(fs::file_size(dir / name / "Data.txt")) / 1e6,
                    static_cast<double>(fs::file_size(dir / name / "Runs.txt")) / 1e6,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::fflush(stdout);
    }
    int failed = 0;
    for (const std::string& program : programs) {
        std::printf("\n%s\n", program.c_str());
        std::vector<Measured> ms;
        for (const auto& [name, bytes] : sizes) {
            const fs::path out = dir / ("out-" + name);
            const double data = static_cast<double>(fs::file_size(dir / name / "Data.txt")) / 1e6;
            const Measured m = Export(program, dir / name, out);
            ms.push_back(m);
            std::printf(
                "  %-5s %7.1f MB: %s wall %8.2f s  CPU %8.2f s  %7.1f MB/s (wall)  %7.1f MB/s (CPU)  peak %7.1f MB\n",
                name.c_str(), data, m.ok ? "  " : "FAILED", m.wall, m.cpu, data / m.wall, data / m.cpu, m.peakMb);
            std::fflush(stdout);
            failed += m.ok ? 0 : 1;
            std::error_code ec;
            fs::remove_all(out, ec);
            fs::remove(out.string() + ".stderr", ec);
        }
        if (ms.size() == 2 && ms[0].wall > 0 && ms[0].cpu > 0)
            std::printf("  twice the file: %.2f x the wall time, %.2f x the CPU time\n", ms[1].wall / ms[0].wall,
                        ms[1].cpu / ms[0].cpu);
    }
    if (!keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return failed ? 1 : 0;
}
