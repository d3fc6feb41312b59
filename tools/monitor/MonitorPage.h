// The monitor's answers: the one page (a table of the folders, which
// refreshes itself) and its data as JSON, made from the folders' statuses
// and the time. Value in, value out: no socket, no file, no clock of its
// own, so tests call it as they like.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/monitor/FolderWatch.h"

namespace wendrick {

// A run with no new line for this long is stalled.
inline constexpr double kStalledAfterSeconds = 60;

// What the page says of one folder.
struct MonitorRow {
    std::string folder, host, program, subject, condition;
    std::string period;     // "12 of 100", "12", or "" before a run's first period
    std::string state;      // "in-run", "idle", "ended", "cut-off", "no-runs", "unreadable"
    std::string stateText;  // "in a run", "idle, last run completed", ...
    std::string sinceText;  // "8 s", "3 min 5 s"; "" when no file is there
    double sinceSeconds = -1;
    bool stalled = false;
    std::vector<std::string> warnings;
};

MonitorRow RowOf(const FolderStatus& status, double now);

struct PageInfo {
    double now = 0;          // seconds since 1970
    std::string version;     // "wendrick-monitor 1.0.0+abc1234"
    int refreshSeconds = 3;  // how often the page fetches itself again
    std::string readAt;      // when the folders were read, as the page shows it ("14:05:09")
};

std::string MonitorPageHtml(const std::vector<FolderStatus>& folders, const PageInfo& info);
std::string MonitorJson(const std::vector<FolderStatus>& folders, const PageInfo& info);

struct HttpRequestLine {
    std::string method;  // "GET"
    std::string path;    // the URL's path, without its query
    std::string host;    // the Host header ("127.0.0.1:9550"); empty when none was sent
};

struct HttpAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// Serves "/" (the page) and "/status.json" (its data), nothing else: a path
// never names a file. Only GET and HEAD; only a Host that is an IP address
// or "localhost" (a page of another site that renames itself to this
// computer's address cannot read the monitor through a name of its own).
HttpAnswer AnswerMonitorRequest(const HttpRequestLine& request, const std::vector<FolderStatus>& folders,
                                const PageInfo& info);

// "8 s", "3 min 5 s", "2 h 10 min", "3 d 4 h".
std::string AgeText(double seconds);

}  // namespace wendrick
