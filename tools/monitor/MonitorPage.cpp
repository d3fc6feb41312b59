/*
 * Turns the folders' statuses into the answer to one HTTP request, as an HTML page or as JSON.
 * AnswerMonitorRequest checks the host, then the method, then the path, and calls MonitorPageHtml
 * or MonitorJson. Both pass each status through RowOf, so page and JSON agree on states, stalls
 * and warnings. Rows hold texts as the folders gave them; HtmlEscaped or JsonString escapes them
 * where they are written out. Nothing is kept between requests, and the current time comes in with
 * PageInfo.
 */
#include "tools/monitor/MonitorPage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tools/web/WebText.h"

namespace wendrick {

namespace {

std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The state- classes come from StateName, so a state renamed there loses its colours here. A
// stalled, cut-off or unreadable row with a warning also has the class warn; its red background
// wins only because that rule stands after tr.warn with equal weight.
const char* kStyle = R"(
:root { color-scheme: light; }
body { font: 16px/1.4 system-ui, "Liberation Sans", Arial, sans-serif; margin: 1.2em 1.5em; color: #1d1d1f; background: #fafafa; }
header { display: flex; align-items: baseline; gap: 1.5em; flex-wrap: wrap; }
h1 { font-size: 1.45em; margin: 0 0 .6em 0; }
#updated { color: #555; margin: 0; }
#offline { background: #b00020; color: #fff; padding: .4em .8em; border-radius: 4px; margin: 0 0 .8em 0; font-weight: 600; }
table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
th, td { text-align: left; padding: .55em .7em; border-bottom: 1px solid #e2e2e2; vertical-align: top; }
th { background: #eceff3; font-size: .85em; text-transform: uppercase; letter-spacing: .04em; color: #444; }
td.subject { font-weight: 600; font-size: 1.1em; }
td.period { font-variant-numeric: tabular-nums; white-space: nowrap; font-size: 1.1em; }
td.since { font-variant-numeric: tabular-nums; white-space: nowrap; }
td.folder small { display: block; color: #777; font-size: .8em; word-break: break-all; }
.badge { display: inline-block; padding: .12em .6em; border-radius: 1em; font-size: .9em; font-weight: 600; white-space: nowrap; }
.state-in-run .badge { background: #d8f3dc; color: #1b5e20; }
.state-idle .badge { background: #dde8f7; color: #174ea6; }
.state-ended .badge, .state-no-runs .badge { background: #ececec; color: #444; }
.state-cut-off .badge, .state-unreadable .badge { background: #fbd5d5; color: #9b1c1c; }
tr.stalled .badge { background: #ffe0b2; color: #8a4b00; }
tr.warn { background: #fff8e6; }
tr.stalled, tr.state-cut-off, tr.state-unreadable { background: #fdecec; }
ul.warnings { margin: 0; padding-left: 1.1em; color: #9b1c1c; }
footer { margin-top: 1em; color: #777; font-size: .85em; }
)";

// Fetches the page's own address and swaps in the elements with the ids "folders" and "updated",
// which must match those MonitorPageHtml writes; the rest stays as first loaded. The first failed
// fetch sets the time in the offline box, and later failures keep it until a fetch succeeds.
const char* kScript = R"(
(function () {
  var every = %EVERY% * 1000, failedSince = null;
  function refresh() {
    fetch(location.pathname, { cache: "no-store" }).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.text();
    }).then(function (text) {
      var fresh = new DOMParser().parseFromString(text, "text/html");
      ["folders", "updated"].forEach(function (id) {
        var now = fresh.getElementById(id), old = document.getElementById(id);
        if (now && old) old.replaceWith(document.importNode(now, true));
      });
      document.body.dataset.refreshes = String(Number(document.body.dataset.refreshes || 0) + 1);
      failedSince = null;
      document.getElementById("offline").hidden = true;
    }).catch(function () {
      if (!failedSince) failedSince = new Date();
      var box = document.getElementById("offline");
      box.textContent = "The monitor does not answer since " + failedSince.toLocaleTimeString() +
        ": the table shows the state of then.";
      box.hidden = false;
    });
  }
  setInterval(refresh, every);
})();
)";

// The search goes on behind the text just put in, so a `with` that contains `what` is not replaced
// again. `what` must not be empty, as an empty text is found at every position and the loop would
// not end.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// An ended run names its ending only with a ledger, since the log's lines alone do not tell how a
// run ended.
std::string StateText(const FolderStatus& s) {
    switch (s.state) {
        case FolderState::Unreadable:
            return "cannot be read";
        case FolderState::NoRuns:
            return "no runs yet";
        case FolderState::InRun:
            return "in a run";
        case FolderState::Idle:
            return "idle, last run " + s.ending;
        case FolderState::Ended:
            return s.withLedger ? "ended: " + s.ending : "ended";
        case FolderState::CutOff:
            return "cut off";
    }
    return {};
}

// Serves as CSS class, as data-state and as "state" in the JSON, so a change here reaches whatever
// reads those. StateText can be reworded freely by comparison.
const char* StateName(FolderState state) {
    switch (state) {
        case FolderState::Unreadable:
            return "unreadable";
        case FolderState::NoRuns:
            return "no-runs";
        case FolderState::InRun:
            return "in-run";
        case FolderState::Idle:
            return "idle";
        case FolderState::Ended:
            return "ended";
        case FolderState::CutOff:
            return "cut-off";
    }
    return "";
}

// The last part of a folder's path, which names the PC in a session's tree.
std::string ShortName(const std::string& folder) {
    // "/lab/pc1/data/" first loses its last slash, then gives "data", and with the folder above it
    // "pc1/data". A bare "/data" has no folder above and stays "data".
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const std::size_t slash = f.rfind('/');
    std::string last = slash == std::string::npos ? f : f.substr(slash + 1);
    // "pc1/data": the PC's name is the folder above.
    if (last == "data" && slash != std::string::npos && slash > 0) {
        const std::string up = f.substr(0, slash);
        const std::size_t s2 = up.rfind('/');
        last = (s2 == std::string::npos ? up : up.substr(s2 + 1)) + "/data";
    }
    // The path "/" has nothing after its slash and is shown whole.
    return last.empty() ? folder : last;
}

// Accepts localhost and literal IP addresses, with or without a port, and refuses other names. A
// web page whose own name was made to resolve to this computer would send that name as its Host
// and so gets no statuses.
bool HostAllowed(const std::string& host) {
    if (host.empty()) return true;  // HTTP/1.0 sends none
    std::string name = host;
    // An IPv6 address stands in brackets, as in "[::1]:8080", because its own colons could not be
    // told from the port's. It is handled before the cut at the first colon below, which would
    // leave nothing of it.
    if (name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) return false;
        name = name.substr(1, close - 1);
        in6_addr a6{};
        return inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    }
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // Host names are the same in capitals. The unsigned char matters, as std::tolower is undefined
    // for negative values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (name == "localhost") return true;
    in_addr a4{};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1;
}

}  // namespace

// Gives the two largest units, cut down and not rounded: 59.9 is "59 s", and 3725 is "1 h 2 min"
// (3725 % 3600 = 125, and 125 / 60 = 2). A negative age counts as 0.
std::string AgeText(double seconds) {
    const long s = seconds < 0 ? 0 : static_cast<long>(std::floor(seconds));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

// Works out what both outputs show of a folder, with `now` in seconds since 1970 like lastWrite.
// The counts in a status are not cleared when its folder becomes unreadable, so warnings from an
// earlier reading can stand beside the error.
MonitorRow RowOf(const FolderStatus& s, double now) {
    MonitorRow r;
    r.folder = s.folder;
    r.host = s.host;
    r.program = s.program;
    // The watch keeps the last subject when a folder becomes unreadable; it is blanked here so
    // that an old name does not pass for the present one. The condition goes with it.
    r.subject = s.state == FolderState::NoRuns || s.state == FolderState::Unreadable ? "" : s.subject;
    r.condition = r.subject.empty() ? "" : s.condition;
    // A run just begun with a known length gives "0 of 40"; without a ledger maxTrial is 0 and the
    // last period stands alone, as "7". With both 0 the cell stays empty.
    if (s.state != FolderState::NoRuns && s.state != FolderState::Unreadable && (s.period > 0 || s.maxTrial > 0))
        r.period =
            s.maxTrial > 0 ? std::to_string(s.period) + " of " + std::to_string(s.maxTrial) : std::to_string(s.period);
    r.state = StateName(s.state);
    r.stateText = StateText(s);
    if (s.lastWrite) {
        // A file server's clock may be ahead of this one. The age is held at 0 then, since
        // MonitorJson takes a negative value to mean that no time is known.
        r.sinceSeconds = std::max(0.0, now - *s.lastWrite);
        r.sinceText = AgeText(r.sinceSeconds);
    }
    if (!s.error.empty()) r.warnings.push_back(s.error);
    // Only a run in progress can stall; a quiet folder is normal in the other states. r.state
    // stays "in-run", and only the flag and the text change, so a reader of the JSON must look at
    // "stalled" as well.
    if (s.state == FolderState::InRun && r.sinceSeconds >= kStalledAfterSeconds) {
        r.stalled = true;
        r.stateText = "stalled";
        std::string w = "stalled: no new line for " + AgeText(r.sinceSeconds);
        // With an unknown lock the watch reports a run without an end line as in a run, even if
        // its program is gone, so silence is the only sign of a cut-off there.
        if (s.lock == LockSeen::Unknown)
            w += " (the program's lock cannot be seen from here, on a network drive: the run may have been cut off)";
        r.warnings.push_back(w);
    }
    if (s.state == FolderState::CutOff)
        r.warnings.push_back("cut off: the run has no end line and no program holds the folder");
    if (s.lostPeriods > 0)
        r.warnings.push_back(Plural(s.lostPeriods, "period", "periods") + " lost: played but not in Data.txt");
    if (s.earlierCutOff > 0)
        r.warnings.push_back(Plural(s.earlierCutOff, "earlier run", "earlier runs") + " cut off (no end line)");
    if (s.orphanLines > 0)
        r.warnings.push_back(Plural(s.orphanLines, "period line", "period lines") +
                             " after the last run's end belong to no run");
    return r;
}

std::string MonitorPageHtml(const std::vector<FolderStatus>& folders, const PageInfo& info) {
    // All rows are made before any HTML, because the table's head must already know whether some
    // row has a condition. The column is then in the head and in each row, or in none of them.
    std::vector<MonitorRow> rows;
    bool conditions = false;
    for (const FolderStatus& s : folders) {
        rows.push_back(RowOf(s, info.now));
        conditions = conditions || !rows.back().condition.empty();
    }
    // At least 1: with 0 the script and the meta refresh would ask again without a pause.
    const std::string every = std::to_string(std::max(1, info.refreshSeconds));
    std::string h;
    h.reserve(8192);
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>Wendrick monitor</title>\n";
    // Where scripts are off, the browser reloads the whole page at the same interval.
    h += "<noscript><meta http-equiv=\"refresh\" content=\"" + every + "\"></noscript>\n";
    h += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<header>\n<h1>Wendrick monitor</h1>\n";
    h += "<p id=\"updated\">" + Plural(static_cast<long>(folders.size()), "folder", "folders") + " &middot; read at " +
         HtmlEscaped(info.readAt) + " &middot; refreshes every " + every + " s</p>\n</header>\n";
    h += "<p id=\"offline\" hidden></p>\n";
    h += "<table id=\"folders\">\n<thead><tr><th>Folder</th><th>PC</th><th>Program</th><th>Subject</th>";
    if (conditions) h += "<th>Condition</th>";
    h += "<th>Period</th><th>State</th><th>Last line</th><th>Warnings</th></tr></thead>\n<tbody>\n";
    for (const MonitorRow& r : rows) {
        // A stalled run gets "state-in-run stalled warn": the classes add up, and the style sheet
        // settles which colour shows.
        std::string cls = "state-" + r.state;
        if (r.stalled) cls += " stalled";
        if (!r.warnings.empty()) cls += " warn";
        h += "<tr class=\"" + cls + "\" data-folder=\"" + HtmlEscaped(r.folder) + "\" data-state=\"" + r.state + "\">";
        // The full path is added in small type only where the short name differs from it.
        const std::string shortName = ShortName(r.folder);
        h += "<td class=\"folder\">" + HtmlEscaped(shortName) +
             (shortName == r.folder ? "" : "<small>" + HtmlEscaped(r.folder) + "</small>") + "</td>";
        h += "<td class=\"host\">" + HtmlEscaped(r.host) + "</td>";
        h += "<td class=\"program\">" + HtmlEscaped(r.program) + "</td>";
        h += "<td class=\"subject\">" + HtmlEscaped(r.subject) + "</td>";
        if (conditions) h += "<td class=\"condition\">" + HtmlEscaped(r.condition) + "</td>";
        h += "<td class=\"period\">" + HtmlEscaped(r.period) + "</td>";
        h += "<td class=\"state\"><span class=\"badge\">" + HtmlEscaped(r.stateText) + "</span></td>";
        h += "<td class=\"since\">" + HtmlEscaped(r.sinceText) + "</td>";
        h += "<td class=\"warnings\">";
        if (!r.warnings.empty()) {
            h += "<ul class=\"warnings\">";
            for (const std::string& w : r.warnings) h += "<li>" + HtmlEscaped(w) + "</li>";
            h += "</ul>";
        }
        h += "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
    h += "<footer>" + HtmlEscaped(info.version) +
         " &middot; reads the data folders and writes nothing to them &middot; <a href=\"/status.json\">status.json</a>"
         "</footer>\n";
    // The script goes in unescaped, as escaping would break it. What is put into it is a number
    // made by std::to_string, so no text from a folder gets there.
    h += "<script>" + Replace(kScript, "%EVERY%", every) + "</script>\n</body>\n</html>\n";
    return h;
}

// The numbers period, maxTrial and lostPeriods come straight from the status, not from the row, so
// they are present even where the page leaves the period cell empty.
std::string MonitorJson(const std::vector<FolderStatus>& folders, const PageInfo& info) {
    std::string j = "{\"readAt\":" + JsonString(info.readAt) + ",\"folders\":[";
    bool first = true;
    for (const FolderStatus& s : folders) {
        const MonitorRow r = RowOf(s, info.now);
        if (!first) j += ',';
        first = false;
        j += "{\"folder\":" + JsonString(r.folder) + ",\"host\":" + JsonString(r.host) +
             ",\"program\":" + JsonString(r.program) + ",\"subject\":" + JsonString(r.subject) +
             ",\"condition\":" + JsonString(r.condition) + ",\"period\":" + std::to_string(s.period) +
             ",\"maxTrial\":" + std::to_string(s.maxTrial) + ",\"state\":" + JsonString(r.state) +
             ",\"stateText\":" + JsonString(r.stateText) + ",\"ending\":" + JsonString(s.ending) +
             ",\"stalled\":" + (r.stalled ? "true" : "false") + ",\"lostPeriods\":" + std::to_string(s.lostPeriods) +
             ",\"secondsSinceLastLine\":" +
             (r.sinceSeconds < 0 ? std::string("null") : std::to_string(static_cast<long>(r.sinceSeconds))) +
             ",\"warnings\":[";
        // The comma goes before each warning but the first, so an empty list gives [] and no comma
        // is left at the end.
        for (std::size_t i = 0; i < r.warnings.size(); ++i) j += (i ? "," : "") + JsonString(r.warnings[i]);
        j += "]}";
    }
    return j + "]}\n";
}

HttpAnswer AnswerMonitorRequest(const HttpRequestLine& request, const std::vector<FolderStatus>& folders,
                                const PageInfo& info) {
    HttpAnswer a;
    // Set before any check, so refusals carry them too. The policy blocks whatever it does not
    // name: the page needs 'unsafe-inline' for its own style and script, and connect-src 'self'
    // for the script's fetch. An image or a file from elsewhere would not load.
    a.headers = {{"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"}};
    // Fills the shared answer and returns a copy, so headers added before the call, such as Allow,
    // go out with it.
    const auto plain = [&](int status, std::string text) {
        a.status = status;
        a.contentType = "text/plain; charset=utf-8";
        a.body = std::move(text) + "\n";
        return a;
    };
    // Comes first, so a refused host learns nothing of paths or statuses. The name is repeated in
    // the answer, cut to 100 bytes and passed through AsUtf8 because the answer is declared as
    // UTF-8.
    if (!HostAllowed(request.host))
        return plain(403, "Open the monitor by its address, for example http://127.0.0.1:<port>/ (the Host " +
                              AsUtf8(request.host.substr(0, 100)) + " is not served).");
    if (request.method != "GET" && request.method != "HEAD") {
        a.headers.emplace_back("Allow", "GET, HEAD");
        return plain(405, "Only GET and HEAD are served.");
    }
    if (request.path == "/" || request.path == "/index.html") {
        a.contentType = "text/html; charset=utf-8";
        a.body = MonitorPageHtml(folders, info);
    } else if (request.path == "/status.json") {
        a.contentType = "application/json";
        a.body = MonitorJson(folders, info);
    } else {
        return plain(404, "Not found. The monitor serves / and /status.json only.");
    }
    // The body is built and then dropped, so a HEAD request gets the same content type as a GET
    // for that path.
    if (request.method == "HEAD") a.body.clear();
    return a;
}

}  // namespace wendrick
