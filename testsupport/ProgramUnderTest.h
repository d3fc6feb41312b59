// Runs a real wendrick program as a child process on its own data folder and
// link port, and talks to it over loopback TCP like a model client. What the
// program writes to stderr (the text of its message boxes when it runs
// without a display, sanitizer reports) is kept for the test to read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/FreePort.h"

namespace wendrick::testing {

// True when a socket of this machine listens on TCP `port` (IPv4 or IPv6).
// Read from the kernel's socket tables, so that finding out takes no
// connection: the program serves one client at a time, and a probe
// connection could hold its only slot while the test's client connects.
inline bool Listening(int port) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
            char address[64], remote[64], state[8];
            if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", address, remote, state) != 3) continue;
            const std::string a = address;
            if (a.size() > 5 && a.compare(a.size() - 5, 5, local) == 0 && std::string(state) == "0A") return true;
        }
    }
    return false;
}

class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& o) noexcept : fd_(o.fd_), buffer_(std::move(o.buffer_)) { o.fd_ = -1; }
    ~Client() { Close(); }

    // Connects to 127.0.0.1:port; true when the connection was accepted.
    bool Connect(int port) {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
        return true;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }
    bool Send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next line the program sent (without CR LF), or nothing when none
    // arrives within `timeoutMs` or the connection closed.
    std::optional<std::string> ReadLine(int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // True when the program closed the connection within `timeoutMs`.
    bool ClosedByPeer(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[256];
        return ::recv(fd_, buf, sizeof buf, MSG_PEEK) <= 0;
    }
    // Reads and drops whatever the program sent until it closes the
    // connection: true when it did, false when the connection is still open
    // after `timeoutMs` without a byte.
    bool DrainUntilClosed(int timeoutMs = 10000) {
        buffer_.clear();
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return true;  // closed, or reset by the program
        }
    }
    // The port of this end of the connection, as the program sees its peer.
    int LocalPort() const {
        sockaddr_in mine{};
        socklen_t size = sizeof mine;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
        return ntohs(mine.sin_port);
    }
    // Nothing more arrives within `ms` (the program is still working on it or ignores it).
    bool Silent(int ms) {
        if (!buffer_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    // Waits until the program has read everything sent so far: the kernel's
    // receive queue at the program's end of this connection is empty. Text
    // that reaches the program in one read is one message, so a test that
    // sends without waiting for a reply waits for this between messages.
    bool TakenIn(int timeoutMs = 10000) {
        sockaddr_in mine{}, peer{};
        socklen_t n1 = sizeof mine, n2 = sizeof peer;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &n1) != 0 ||
            ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &n2) != 0)
            return false;
        char programEnd[16], clientEnd[16];
        std::snprintf(programEnd, sizeof programEnd, ":%04X", static_cast<unsigned>(ntohs(peer.sin_port)));
        std::snprintf(clientEnd, sizeof clientEnd, ":%04X", static_cast<unsigned>(ntohs(mine.sin_port)));
        const auto endsWith = [](const std::string& a, const char* b) {
            const std::size_t k = std::strlen(b);
            return a.size() >= k && a.compare(a.size() - k, k, b) == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
                std::ifstream in(table);
                std::string line;
                std::getline(in, line);  // header
                while (std::getline(in, line)) {
                    // "sl local_address rem_address st tx_queue:rx_queue ..."
                    char local[64], remote[64], state[8];
                    unsigned long txQueue = 0, rxQueue = 0;
                    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s %lx:%lx", local, remote, state, &txQueue,
                                    &rxQueue) != 5)
                        continue;
                    if (endsWith(local, programEnd) && endsWith(remote, clientEnd) && rxQueue == 0) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string Exchange(const std::string& message) {
        Send(message);
        return ReadLine().value_or("<no reply>");
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// How a program under test is started.
struct ProgramOptions {
    std::vector<std::string> args;                                 // after the program name
    std::vector<std::pair<std::string, std::string>> environment;  // set (or overridden) in the child
    std::string stderrPath;                                        // empty: the test's own stderr
    bool waitUntilListening = true;                                // false: a program expected to end at start
    int port = 0;                                                  // 0: a free port
};

class ProgramUnderTest {
public:
    // Starts `program` ("wendrick3" or "wendrick4") from the build's bin/
    // folder with `dataDir` as its data folder, and waits until it listens.
    ProgramUnderTest(const std::string& program, const std::filesystem::path& dataDir,
                     const std::string& binDir = WENDRICK_BIN_DIR)
        : ProgramUnderTest(program, dataDir, ProgramOptions{}, binDir) {}

    ProgramUnderTest(const std::string& program, const std::filesystem::path& dataDir, const ProgramOptions& options,
                     const std::string& binDir = WENDRICK_BIN_DIR)
        : port_(options.port ? options.port : FreePort()) {
        const std::string exe = program.find('/') == std::string::npos ? binDir + "/" + program : program;
        const std::string portText = std::to_string(port_);
        // The program's standard error goes to the file the options name, or
        // to a temporary file of the harness's own.
        int errFd = -1;
        if (options.stderrPath.empty()) {
            std::string errPattern = (std::filesystem::temp_directory_path() / "wendrick-stderr-XXXXXX").string();
            errFd = ::mkstemp(errPattern.data());
            errPath_ = errPattern;
            ownsErrFile_ = true;
        } else {
            errFd = ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            errPath_ = options.stderrPath;
        }
        if (errFd < 0) throw std::runtime_error("cannot create a file for the stderr of " + program);
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), options.args.begin(), options.args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("WENDRICK_LINK_PORT", portText.c_str(), 1);
            ::setenv("WENDRICK_DATA_DIR", dataDir.c_str(), 1);
            for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(errFd, 2);
            if (errFd != 2) ::close(errFd);
            std::vector<char*> cargv;
            for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            ::execv(exe.c_str(), cargv.data());
            ::_exit(127);
        }
        ::close(errFd);
        if (pid_ < 0) {
            RemoveErrFile();
            throw std::runtime_error("cannot start " + program + ": fork failed");
        }
        if (!options.waitUntilListening) return;
        for (int i = 0; i < 400; ++i) {  // up to 20 s for a sanitizer build to come up
            if (Listening(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!Running()) {
                const std::string err = Stderr();
                RemoveErrFile();
                throw std::runtime_error(program + " ended while starting; its stderr: " + err);
            }
        }
        Stop();
        const std::string err = Stderr();
        RemoveErrFile();
        throw std::runtime_error(program + " does not listen; its stderr: " + err);
    }
    ~ProgramUnderTest() {
        Stop();
        RemoveErrFile();
    }
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends `signo` to the program while it runs.
    void Signal(int signo) {
        if (Running()) ::kill(pid_, signo);
    }
    // Everything the program has written to stderr so far.
    std::string Stderr() const {
        std::string text;
        const int fd = ::open(errPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return text;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    }
    bool Running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exitStatus_ = status;
            return false;
        }
        return true;
    }
    // Waits up to `timeoutMs` for the program to end; its exit code, or -1
    // (still running or ended by a signal).
    int WaitForExit(int timeoutMs = 10000) {
        for (int waited = 0; waited < timeoutMs && Running(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (Running()) return -1;
        return WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : -1;
    }
    // How the program ended: "exit status 0", "signal 11 (Segmentation
    // fault)", or "still running".
    std::string HowItEnded() {
        if (Running()) return "still running";
        if (WIFEXITED(exitStatus_)) return "exit status " + std::to_string(WEXITSTATUS(exitStatus_));
        if (WIFSIGNALED(exitStatus_)) {
            const int sig = WTERMSIG(exitStatus_);
            return "signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
        }
        return "ended";
    }
    // VmRSS and VmHWM in kB from /proc/<pid>/status.
    std::pair<long, long> Memory() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        long rss = 0, hwm = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
            if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
        }
        return {rss, hwm};
    }
    // User and system CPU time the program has used so far, in seconds, from
    // /proc/<pid>/stat: what the program itself spends, which round trips
    // on a shared machine do not show.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = all.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(all.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // A client the program serves, returned once the program has taken it.
    // The program serves one client at a time and stops listening while it
    // does, so a connection made just before it noticed the previous client
    // leave can be refused or closed at once: such attempts are repeated.
    Client Connect() {
        Client c;
        for (int i = 0; i < 200; ++i) {
            if (c.Connect(port_) && Served(c)) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return c;
    }

private:
    // True once the program has accepted `c` as its client, which it shows by
    // no longer listening. Until then what `c` sends would wait unread and
    // could join the next message in one read.
    bool Served(Client& c) {
        for (int i = 0; i < 500; ++i) {
            if (c.ClosedByPeer(0)) return false;
            if (!Listening(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void Stop() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &exitStatus_, 0);
            exited_ = true;
        }
    }

    int port_;
    void RemoveErrFile() const {
        if (ownsErrFile_) ::unlink(errPath_.c_str());
    }
    std::string errPath_;
    bool ownsErrFile_ = false;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = 0;
};

}  // namespace wendrick::testing
