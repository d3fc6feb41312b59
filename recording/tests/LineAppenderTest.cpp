// The line appender under everything a data folder can hold in place of its
// file, judged by what is left on disk: after a refused line the file has the
// same kind and the same bytes as before; after a written line it has the
// header exactly when it would otherwise start without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "recording/LineAppender.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using wendrick::testing::FileSnapshot;
using wendrick::testing::ReadFile;
using wendrick::testing::TempDir;
using wendrick::testing::WriteFile;

namespace {

const std::string kHeader = "Subject\tTrial";
const std::string H = kHeader + "\r\n";

// A file whose size ends `gap` bytes short of a 4 KiB page, so that an append
// fills that gap and then needs a new page.
void FileEndingShortOfAPage(const std::string& path, std::size_t gap) {
    std::string text = H;
    while (text.size() + 64 < 4096 - gap) text += std::string(60, 'x') + "\r\n";
    text += std::string(4096 - gap - text.size() - 2, 'y') + "\r\n";
    WriteFile(path, text);
}

// The data folder on a private 16 KiB tmpfs, filled up except for the file's
// last page. False where mounts are not allowed.
bool OnAFullFileSystem(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        return false;
    FileEndingShortOfAPage(dir + "/Data.txt", 30);
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return true;
}

// A write that stops 30 bytes into the line: the file may not grow past its
// next page. SIGXFSZ, which would end the process, is ignored.
void FileSizeLimitAtTheNextPage() {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &r);
}

// A snapshot short enough for a failure message: its size and its end.
std::string Brief(const std::string& snapshot) {
    if (snapshot.size() <= 80) return "\"" + snapshot + "\"";
    return std::to_string(snapshot.size()) + " bytes ending \"" + snapshot.substr(snapshot.size() - 60) + "\"";
}

// Runs `body` in a child process, so that limits, mounts and a blocked write
// stay there, and returns what it reports: empty when all was as expected.
std::string InChild(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const std::string report = body();
        const ssize_t written = ::write(out[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string report;
    pollfd p{out[0], POLLIN, 0};
    bool ended = false;
    char buf[4096];
    while (!ended && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            ended = true;
        else
            report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
        report = "blocked";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) report += " (child failed)";
    return report;
}

TEST(LineAppender, HostileFilesAreRefusedOrGetTheirHeader) {
    using Prepare = std::function<bool(const std::string& dir, LineAppender& file)>;
    const auto append = [](LineAppender& f) { return f.AppendLine("two"); };
    const auto startRun = [](LineAppender& f) { return f.WriteHeaderIfEmpty(); };
    struct Case {
        const char* name;
        // Sets up the folder, perhaps with earlier lines through `file`;
        // false when this machine cannot set the case up.
        Prepare prepare;
        // The bytes Data.txt holds afterwards; none: the step is refused and
        // the file is left as it was, in kind and bytes.
        std::optional<std::string> after;
        std::function<std::string(LineAppender&)> step;
        std::function<void()> limit = {};
        const char* aside = nullptr;  // the bytes of Data-old.txt afterwards
        // An appender that watches for changes sees this one too (a file
        // emptied without being opened is not seen).
        bool seenWhenWatching = true;
    };
    const auto none = [](const std::string&, LineAppender&) { return true; };
    const auto file = [](std::string text) {
        return [text](const std::string& dir, LineAppender&) {
            WriteFile(dir + "/Data.txt", text);
            return true;
        };
    };
    // The first line of the run goes out before the folder is changed.
    const auto midRun = [](std::function<void(const std::string& dir)> change) {
        return [change](const std::string& dir, LineAppender& f) {
            if (!f.AppendLine("one").empty()) ::_exit(3);  // reported as a failed child
            change(dir);
            return true;
        };
    };
    const auto data = [](const std::string& dir) { return dir + "/Data.txt"; };
    const auto aside = [](const std::string& dir) { return dir + "/Data-old.txt"; };
    const Case cases[] = {
        // Written: the header exactly when the file holds nothing.
        {"missing", none, H + "two\r\n", append},
        {"empty", file(""), H + "two\r\n", append},
        {"with lines of its own", file("x\r\n"), "x\r\ntwo\r\n", append},
        {"missing, at the start of a run", none, H, startRun},
        {"empty, at the start of a run", file(""), H, startRun},
        {"with lines, at the start of a run", file(H + "x\r\n"), H + "x\r\n", startRun},
        {"a second line", midRun([](const std::string&) {}), H + "one\r\ntwo\r\n", append},
        {"emptied during the run",
         midRun([=](const std::string& d) { ::truncate(data(d).c_str(), 0); }),
         H + "two\r\n",
         append,
         {},
         nullptr,
         false},
        {"emptied by a program that opens it during the run",
         midRun([=](const std::string& d) { ::close(::open(data(d).c_str(), O_WRONLY | O_TRUNC)); }), H + "two\r\n",
         append},
        {"deleted during the run", midRun([=](const std::string& d) { std::remove(data(d).c_str()); }), H + "two\r\n",
         append},
        {"moved aside during the run",
         midRun([=](const std::string& d) { std::rename(data(d).c_str(), aside(d).c_str()); }),
         H + "two\r\n",
         append,
         {},
         "Subject\tTrial\r\none\r\n"},
        {"replaced by an empty file during the run",
         midRun([=](const std::string& d) {
             std::rename(data(d).c_str(), aside(d).c_str());
             WriteFile(data(d), "");
         }),
         H + "two\r\n",
         append,
         {},
         "Subject\tTrial\r\none\r\n"},
        {"replaced by a file with lines during the run",
         midRun([=](const std::string& d) {
             std::rename(data(d).c_str(), aside(d).c_str());
             WriteFile(data(d), "other\r\n");
         }),
         "other\r\ntwo\r\n",
         append,
         {},
         "Subject\tTrial\r\none\r\n"},

        // Refused, and nothing changes or blocks.
        {"a directory", [=](const std::string& d, LineAppender&) { return ::mkdir(data(d).c_str(), 0755) == 0; },
         std::nullopt, append},
        {"a directory, at the start of a run",
         [=](const std::string& d, LineAppender&) { return ::mkdir(data(d).c_str(), 0755) == 0; }, std::nullopt,
         startRun},
        {"a FIFO, nobody reading",
         [=](const std::string& d, LineAppender&) { return ::mkfifo(data(d).c_str(), 0644) == 0; }, std::nullopt,
         append},
        {"a FIFO with a reader",
         [=](const std::string& d, LineAppender&) {
             // The reader stays open in the child.
             return ::mkfifo(data(d).c_str(), 0644) == 0 && ::open(data(d).c_str(), O_RDONLY | O_NONBLOCK) >= 0;
         },
         std::nullopt, append},
        {"a FIFO with a reader, at the start of a run",
         [=](const std::string& d, LineAppender&) {
             return ::mkfifo(data(d).c_str(), 0644) == 0 && ::open(data(d).c_str(), O_RDONLY | O_NONBLOCK) >= 0;
         },
         std::nullopt, startRun},
        {"replaced by a FIFO during the run", midRun([=](const std::string& d) {
             std::remove(data(d).c_str());
             ::mkfifo(data(d).c_str(), 0644);
         }),
         std::nullopt, append},
        {"a link to a device",
         [=](const std::string& d, LineAppender&) { return ::symlink("/dev/full", data(d).c_str()) == 0; },
         std::nullopt, append},
        {"in a missing folder",
         [=](const std::string& d, LineAppender& f) {
             f = LineAppender(d + "/no-such-folder/Data.txt", kHeader, "The test file");
             return true;
         },
         std::nullopt, append},
        {"read-only",
         [=](const std::string& d, LineAppender&) {
             WriteFile(data(d), H);
             // Root writes through permission bits.
             return ::chmod(data(d).c_str(), 0444) == 0 && ::geteuid() != 0;
         },
         std::nullopt, append},
        {"a short write at a file size limit",
         [=](const std::string& d, LineAppender&) {
             FileEndingShortOfAPage(data(d), 30);
             return true;
         },
         std::nullopt, [](LineAppender& f) { return f.AppendLine(std::string(100, 'z')); }, FileSizeLimitAtTheNextPage},
        {"a full file system (ENOSPC) after part of the line",
         [](const std::string& d, LineAppender&) { return OnAFullFileSystem(d); }, std::nullopt,
         [](LineAppender& f) { return f.AppendLine(std::string(100, 'z')); }},
    };
    for (const bool watching : {false, true})
        for (const Case& c : cases) {
            if (watching && !c.seenWhenWatching) continue;
            SCOPED_TRACE(std::string(c.name) + (watching ? ", watching for changes" : ""));
            TempDir dir;
            const std::string report = InChild([&]() -> std::string {
                const std::string d = dir.path().string();
                LineAppender f(data(d), kHeader, "The test file");
                if (watching && !f.WatchForChanges()) return "unavailable";
                if (!c.prepare(d, f)) return "unavailable";
                const std::string before = FileSnapshot(f.path());
                if (c.limit) c.limit();
                const std::string err = c.step(f);
                const std::string now = FileSnapshot(f.path());
                if (c.aside && FileSnapshot(aside(d)) != std::string("file:") + c.aside)
                    return "moved-aside file: " + Brief(FileSnapshot(aside(d)));
                if (c.after) {
                    if (!err.empty()) return "refused: " + err;
                    return now == "file:" + *c.after ? "" : "left " + Brief(now);
                }
                if (err.empty()) return "not refused; left " + Brief(now);
                if (err.find(f.path()) == std::string::npos) return "the error does not name the file: " + err;
                return now == before ? "" : "changed from " + Brief(before) + " to " + Brief(now);
            });
            if (report == "unavailable") {
                std::printf("[ SKIPPED  ] %s: cannot be set up here\n", c.name);
                continue;
            }
            EXPECT_EQ(report, "");
        }
}

// An appender that watches for changes hears of them from other programs too:
// a file deleted, moved aside or emptied (by opening it) by another process
// between two lines gets the header with the next line.
TEST(LineAppender, AWatchingAppenderNoticesOtherPrograms) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        std::string after;
    };
    const Case cases[] = {
        {"deleted", [](const std::string& p) { std::remove(p.c_str()); }, H + "three\r\n"},
        {"moved aside", [](const std::string& p) { std::rename(p.c_str(), (p + ".old").c_str()); }, H + "three\r\n"},
        {"emptied", [](const std::string& p) { ::close(::open(p.c_str(), O_WRONLY | O_TRUNC)); }, H + "three\r\n"},
        {"appended to", [](const std::string& p) { WriteFile(p, ReadFile(p) + "x\r\n"); },
         H + "one\r\ntwo\r\nx\r\nthree\r\n"},
        {"nothing", [](const std::string&) {}, H + "one\r\ntwo\r\nthree\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LineAppender f(dir.file("Data.txt"), kHeader, "The period log");
        if (!f.WatchForChanges()) GTEST_SKIP() << "no file watching here";
        ASSERT_EQ(f.AppendLine("one"), "");
        ASSERT_EQ(f.AppendLine("two"), "");
        const pid_t pid = ::fork();
        if (pid == 0) {
            c.change(dir.file("Data.txt"));
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(f.AppendLine("three"), "");
        EXPECT_EQ(ReadFile(dir.file("Data.txt")), c.after);
    }
}

// The texts a researcher reads: the file's role, its path, and the reason.
TEST(LineAppender, ErrorsNameTheRoleThePathAndTheReason) {
    TempDir dir;
    const std::string path = dir.file("Runs.txt");
    ::mkfifo(path.c_str(), 0644);
    EXPECT_EQ(LineAppender(path, kHeader, "The run ledger").AppendLine("x"),
              "The run ledger is not a regular file: " + path);
    const std::string missing = dir.file("gone/Runs.txt");
    EXPECT_EQ(LineAppender(missing, kHeader, "The run ledger").AppendLine("x"),
              "The run ledger could not be opened: " + missing + ": No such file or directory");
}

// A file moved to another appender keeps going where the first left off.
TEST(LineAppender, AMovedAppenderKeepsItsFile) {
    TempDir dir;
    LineAppender first(dir.file("Data.txt"), kHeader, "The period log");
    ASSERT_EQ(first.AppendLine("one"), "");
    LineAppender second = std::move(first);
    ASSERT_EQ(second.AppendLine("two"), "");
    LineAppender third(dir.file("other.txt"), kHeader, "The period log");
    third = std::move(second);
    ASSERT_EQ(third.AppendLine("three"), "");
    EXPECT_EQ(ReadFile(dir.file("Data.txt")), H + "one\r\ntwo\r\nthree\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.txt")));
}

}  // namespace
