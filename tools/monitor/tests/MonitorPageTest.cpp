// The monitor's answers as values: which paths are served (the page and its
// data, nothing of the folders), names from participants and model clients
// escaped in the page and in the JSON, the condition column only when a
// folder has a condition.
#include <gtest/gtest.h>

#include "tools/monitor/MonitorPage.h"

using namespace wendrick;

namespace {

// A folder in a healthy run, on which the tests build their variants: period 7 of 100, the lock
// held, the last line written at 1000. With Info()'s clock at 1010 that line is 10 s old, which
// the row test expects as "10 s".
FolderStatus InRun(const std::string& subject, const std::string& condition = "") {
    FolderStatus s;
    s.folder = "/lab/pc1/data";
    s.state = FolderState::InRun;
    s.program = "wendrick3";
    s.host = "pc1";
    s.subject = subject;
    s.condition = condition;
    s.withLedger = true;
    s.period = 7;
    s.maxTrial = 100;
    s.lastWrite = 1000;
    s.lock = LockSeen::Held;
    return s;
}

// A fixed clock and a fixed reading time, so that ages in the page and in the JSON come out as
// exact numbers and do not depend on when the test runs.
PageInfo Info() {
    PageInfo info;
    info.now = 1010;
    info.version = "wendrick-monitor 1.0.0";
    info.readAt = "14:05:09";
    return info;
}

TEST(MonitorPage, ServesThePageAndItsDataAndNothingElse) {
    const std::vector<FolderStatus> folders = {InRun("m01")};
    struct Case {
        std::string method, path, host;
        int status;
        std::string contentType;
    };
    // The accepted hosts are an empty one, localhost in either case and numeric addresses, with or
    // without a port. A name that merely starts with a numeric address is refused with 403, so the
    // whole host has to be judged and not its beginning. A method other than GET and HEAD gives
    // 405 even on a path that exists.
    const Case cases[] = {
        {"GET", "/", "127.0.0.1:9550", 200, "text/html; charset=utf-8"},
        {"GET", "/", "", 200, "text/html; charset=utf-8"},
        {"GET", "/", "localhost:9550", 200, "text/html; charset=utf-8"},
        {"GET", "/", "LOCALHOST", 200, "text/html; charset=utf-8"},
        {"GET", "/", "[::1]:9550", 200, "text/html; charset=utf-8"},
        {"GET", "/", "192.168.10.20:9550", 200, "text/html; charset=utf-8"},
        {"GET", "/status.json", "127.0.0.1:9550", 200, "application/json"},
        {"HEAD", "/", "127.0.0.1:9550", 200, "text/html; charset=utf-8"},
        {"GET", "/Data.txt", "127.0.0.1:9550", 404, "text/plain; charset=utf-8"},
        {"GET", "/lab/pc1/data/Runs.txt", "127.0.0.1:9550", 404, "text/plain; charset=utf-8"},
        {"GET", "/../Runs.txt", "127.0.0.1:9550", 404, "text/plain; charset=utf-8"},
        {"GET", "/%2e%2e/Runs.txt", "127.0.0.1:9550", 404, "text/plain; charset=utf-8"},
        {"GET", "/status.json/", "127.0.0.1:9550", 404, "text/plain; charset=utf-8"},
        {"POST", "/", "127.0.0.1:9550", 405, "text/plain; charset=utf-8"},
        {"DELETE", "/status.json", "127.0.0.1:9550", 405, "text/plain; charset=utf-8"},
        // A page of another site whose name was made to point here.
        {"GET", "/status.json", "attacker.example:9550", 403, "text/plain; charset=utf-8"},
        {"GET", "/", "127.0.0.1.attacker.example", 403, "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
        const HttpAnswer a = AnswerMonitorRequest({c.method, c.path, c.host}, folders, Info());
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.contentType, c.contentType);
        // Finding the subject proves that the body was made from the folders passed in. HEAD is
        // left out because it has the same status and content type but must come with an empty
        // body.
        if (c.status == 200 && c.method == "GET") {
            EXPECT_NE(a.body.find("m01"), std::string::npos);
        }
        if (c.method == "HEAD") {
            EXPECT_EQ(a.body, "");
        }
        // An unknown path must not give away folder data in its error text either.
        if (c.status == 404) {
            EXPECT_EQ(a.body.find("m01"), std::string::npos);
        }
        // Compares names exactly, case included, and gives an empty string for a header that is
        // not there, so a missing header fails the checks below.
        const auto header = [&](const std::string& name) {
            for (const auto& [n, v] : a.headers)
                if (n == name) return v;
            return std::string();
        };
        // Checked for every case, so the refusals have to carry these two headers just as the page
        // and the data do.
        EXPECT_EQ(header("Cache-Control"), "no-store");
        EXPECT_NE(header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
        if (c.status == 405) {
            EXPECT_EQ(header("Allow"), "GET, HEAD");
        }
    }
}

TEST(MonitorPage, NamesAreEscapedInThePageAndInTheData) {
    // Holds all five characters that HTML needs escaped: less-than, greater-than, double quote,
    // ampersand and apostrophe.
    const std::string evil = "<script>alert(\"x\")</script>&'";
    FolderStatus s = InRun(evil, "<b>A</b>");
    s.folder = "/lab/<pc1>";
    s.host = "<i>pc</i>";
    s.error.clear();
    const std::string page = MonitorPageHtml({s}, Info());
    // Searches for the tag together with the call, because a script tag alone could be the page's
    // own.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<b>A</b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>pc"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;"), std::string::npos);
    // The folder also stands in an attribute, from which the page's rows are told apart, so it
    // needs the same escaping there as in a cell.
    EXPECT_NE(page.find("data-folder=\"/lab/&lt;pc1&gt;\""), std::string::npos);

    const std::string json = MonitorJson({s}, Info());
    // No raw less-than sign may stand anywhere in the data, so a name in it cannot open a tag
    // should the text ever be read as HTML.
    EXPECT_EQ(json.find('<'), std::string::npos) << json;
    EXPECT_NE(json.find("\"subject\":\"\\u003cscript\\u003ealert(\\\"x\\\")\\u003c/script\\u003e\\u0026'\""),
              std::string::npos)
        << json;

    // A name in 8-bit text of the lab PC's code page (Latin-1) is shown as such, in UTF-8.
    const std::string page2 = MonitorPageHtml({InRun("Jos\xe8")}, Info());
    // Byte E8 is U+00E8 in Latin-1, which UTF-8 writes as the two bytes C3 A8.
    EXPECT_NE(page2.find("Jos\xc3\xa8"), std::string::npos);
    EXPECT_NE(MonitorJson({InRun("Jos\xe8")}, Info()).find("Jos\xc3\xa8"), std::string::npos);
}

TEST(MonitorPage, RowsSayWhatEachFolderIsDoing) {
    FolderStatus idle = InRun("m02");
    idle.state = FolderState::Idle;
    idle.ending = "completed";
    FolderStatus stalled = InRun("m03", "slow");
    // The last line is put at 885, so its age is 125 s: "2 min 5 s" in the page and 125 in the
    // JSON.
    stalled.lastWrite = 1010 - 125;
    const std::string page = MonitorPageHtml({InRun("m01"), idle, stalled}, Info());
    // One folder with a condition, here the stalled one, is enough to bring the column in for the
    // whole table.
    EXPECT_NE(page.find("<th>Condition</th>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"condition\">slow</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"period\">7 of 100</td>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"badge\">idle, last run completed</span>"), std::string::npos);
    // The text stops before the tag's end, so the attributes after the class do not matter here.
    EXPECT_NE(page.find("<tr class=\"state-in-run stalled warn\""), std::string::npos);
    EXPECT_NE(page.find("<li>stalled: no new line for 2 min 5 s</li>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"since\">10 s</td>"), std::string::npos);
    // No external fetch: no address outside the page's own.
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);

    // Without any condition there is no column for one.
    EXPECT_EQ(MonitorPageHtml({InRun("m01"), idle}, Info()).find("Condition"), std::string::npos);

    const std::string json = MonitorJson({stalled}, Info());
    EXPECT_NE(json.find("\"stalled\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"secondsSinceLastLine\":125"), std::string::npos) << json;
    EXPECT_NE(json.find("\"condition\":\"slow\""), std::string::npos) << json;
}

TEST(MonitorPage, AgesAreShortAndNeverNegative) {
    // A time in the future counts as 0 s, fractions are cut off and not rounded (59.99 gives "59
    // s"), and at most two units are shown. 90061 s is 86400 + 3600 + 61, so it reads "1 d 1 h"
    // and the last 61 s are dropped.
    const std::pair<double, const char*> cases[] = {{-3, "0 s"},       {0.9, "0 s"},          {59.99, "59 s"},
                                                    {60, "1 min 0 s"}, {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
                                                    {90061, "1 d 1 h"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(AgeText(seconds), text) << seconds;
}

}  // namespace
