// wendrick-monitor FOLDER... [--port P] [--listen ADDRESS] [--every SECONDS]:
// one web page that shows every lab PC's data folder at a glance, refreshed
// by itself. The folders are read, never written, and their locks are never
// taken. Exit status 2 for a wrong command line, 3 when the port cannot be
// opened.
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/BuildVersion.h"
#include "tools/monitor/FolderPoller.h"
#include "tools/monitor/MonitorServer.h"

using namespace wendrick;

namespace {

constexpr int kDefaultPort = 9550;

// Returns the exit status it was given, so a caller can end main with "return Usage(...)". Status
// 2 prints to stderr; status 0, used for --help, prints to stdout. The reason goes in through %s,
// so a percent sign typed by the user is printed as it stands.
int Usage(const std::string& why, int status = 2) {
    std::fprintf(status ? stderr : stdout,
                 "wendrick-monitor: %s\n"
                 "usage: wendrick-monitor FOLDER... [--port P] [--listen ADDRESS] [--every SECONDS]\n"
                 "       wendrick-monitor --version\n"
                 "  FOLDER           a data folder (Data.txt, Runs.txt) of one lab PC, local or on a shared drive\n"
                 "  --port P         the port of the page (default %d; 0: any free port, printed)\n"
                 "  --listen ADDRESS serve on this IP address instead of 127.0.0.1 (0.0.0.0: every interface);\n"
                 "                   the page has no password: open it only on a network you trust\n"
                 "  --every SECONDS  how often the folders are read (default 2)\n",
                 why.c_str(), kDefaultPort);
    return status;
}

// Local time of day, to the second. "14:05:09" needs 9 bytes with its end, so 16 are enough.
// localtime_r fills the caller's own tm, where localtime would share one between threads.
std::string ClockText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// Keeps the fraction of a second, in the unit that PageInfo::now and RowOf count in.
double Seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> folders;
    int port = kDefaultPort;
    std::string listen = "127.0.0.1";
    double every = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Tells only that another argument follows, not that it is a value: in "--port --every"
        // the port's text is "--every", which the number check then refuses.
        const bool hasValue = i + 1 < argc;
        if (a == "--version") {
            std::printf("%s\n", VersionLine("wendrick-monitor").c_str());
            return 0;
        } else if (a == "--help" || a == "-h") {
            return Usage("shows the data folders of a session on a web page", 0);
        } else if (a == "--port") {
            if (!hasValue) return Usage("--port needs a number from 0 to 65535");
            char* end = nullptr;
            const long p = std::strtol(argv[++i], &end, 10);
            // strtol stops at the first character it cannot use, so "80x" leaves end on the x and
            // is refused. An empty argument leaves end on the closing zero and would pass as port
            // 0, hence the separate test. A number too big for a long comes back as the largest
            // long and fails the range.
            if (*argv[i] == '\0' || *end != '\0' || p < 0 || p > 65535)
                return Usage(std::string("--port needs a number from 0 to 65535; got \"") + argv[i] + "\"");
            port = static_cast<int>(p);
        } else if (a == "--listen") {
            if (!hasValue) return Usage("--listen needs an IP address, for example --listen 0.0.0.0");
            listen = argv[++i];
            if (QHostAddress address; !address.setAddress(QString::fromStdString(listen)))
                return Usage("--listen needs an IP address, for example --listen 0.0.0.0; got \"" + listen + "\"");
        } else if (a == "--every") {
            if (!hasValue) return Usage("--every needs a number of seconds");
            char* end = nullptr;
            every = std::strtod(argv[++i], &end);
            // isfinite is needed for "nan", which strtod accepts and which would pass both range
            // comparisons, since each is false for it.
            if (*argv[i] == '\0' || *end != '\0' || !std::isfinite(every) || every < 0.05 || every > 3600)
                return Usage(std::string("--every needs a number of seconds from 0.05 to 3600; got \"") + argv[i] +
                             "\"");
        } else if (a.rfind("--", 0) == 0) {
            // Only a leading "--" makes an option. A folder whose name begins that way can be
            // given as "./--name".
            return Usage("unknown option " + a);
        } else {
            folders.push_back(a);
        }
    }
    // Checked after the loop, so --version and --help work without a folder.
    if (folders.empty()) return Usage("no data folder given");

    QCoreApplication app(argc, argv);
    // Whole milliseconds, the rest cut off: 2.5 s gives 2500. The lower limit of 0.05 s gives 50,
    // so the interval never becomes 0.
    FolderPoller poller(folders, std::chrono::milliseconds(static_cast<long>(every * 1000)));
    const std::string version = VersionLine("wendrick-monitor");
    // The function holds references to poller and version, so both must outlive the server. They
    // are declared before it and therefore destroyed after it.
    MonitorServer server([&](const HttpRequestLine& request) {
        // One snapshot serves the whole answer, so the statuses and readAt belong to the same
        // reading. now is the time of the request instead, so ages go on growing between two
        // readings.
        const FolderPoller::Snapshot snapshot = poller.Latest();
        PageInfo info;
        info.now = Seconds(std::chrono::system_clock::now());
        info.version = version;
        info.readAt = ClockText(snapshot.readAt);
        return AnswerMonitorRequest(request, snapshot.folders, info);
    });
    // The server is its parent and deletes it.
    auto* tcp = new QTcpServer(&server);
    const QHostAddress address(QString::fromStdString(listen));
    if (!tcp->listen(address, static_cast<quint16>(port))) {
        std::fprintf(stderr, "wendrick-monitor: cannot listen on %s port %d: %s\n", listen.c_str(), port,
                     tcp->errorString().toStdString().c_str());
        return 3;
    }
    // Qt expects the TCP server to be listening already when it is bound, so listen comes first.
    server.bind(tcp);
    const std::string host = address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + listen + "]" : listen;
    // The port is asked of the socket, not taken from the option: with --port 0 the system has
    // chosen one.
    std::printf("wendrick-monitor: http://%s:%d/ shows %zu folder%s (Ctrl+C ends)\n", host.c_str(),
                static_cast<int>(tcp->serverPort()), folders.size(), folders.size() == 1 ? "" : "s");
    // Output to a pipe or file is buffered, and exec does not return while the monitor runs;
    // without the flush the address would not appear there until the end.
    std::fflush(stdout);
    return app.exec();
}
