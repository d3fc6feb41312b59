/*
 * Collects figures while the export reads the folders and turns them into a web page, report.html,
 * and a table, participants.csv. Period() adds each line to its run and to the means of the run's
 * condition; Run() then makes one summary row from those sums and the ledger's cells, and Answer()
 * adds to the rows made. What a folder gave stays in a Pending until CommitFolder() merges its
 * means, subject counts and stray lines into the session, which happens when the next folder
 * begins or Write() is called. Write() builds both texts and stores them under temporary names,
 * and PutInPlace() renames them.
 */
#include "tools/export/Report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/BuildVersion.h"
#include "recording/DataFolderReader.h"
#include "recording/PeriodLogReader.h"
#include "recording/RunLedgerColumns.h"
#include "tools/plotrun/RunPlot.h"
#include "tools/web/WebText.h"

namespace fs = std::filesystem;

namespace wendrick {

namespace {

// Limits how many separate ranges of stray lines are remembered per folder. Lines beyond it are
// still counted, and the page ends the list with an ellipsis.
constexpr std::size_t kOrphanRangesKept = 40;

std::string Base64Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toBase64().toStdString();
}

// Gives `otherwise` when the text does not read as a whole number, so a damaged cell keeps the
// caller's best value so far.
long Whole(std::string_view text, long otherwise = 0) {
    long v = 0;
    return ReadLogWhole(text, v) ? v : otherwise;
}

// Seconds since 1970 of a local date and time as the files write them
// (yyyy-MM-dd, HH:mm:ss), for differences only.
std::optional<long long> Moment(const std::string& date, const std::string& time) {
    // The exact lengths are asked for first because sscanf alone would accept shorter numbers and
    // ignore text after the last one. An empty date or time, as a run without an end line may
    // have, gives no moment.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (date.size() != 10 || time.size() != 8 || std::sscanf(date.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3 ||
        std::sscanf(time.c_str(), "%2d:%2d:%2d", &h, &mi, &s) != 3)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    y -= mo <= 2;
    // January and February were counted to the year before, so that the leap day falls at the end
    // of a year starting in March. For 1 January 1970 the year becomes 1969: era 4, yoe 369, doy
    // 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0 days.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + h * 3600 + mi * 60 + s;
}

// Hours appear only from one hour on: 125 seconds give "2:05" and 3725 give "1:02:05".
std::string Duration(long seconds) {
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", seconds / 60, seconds % 60);
    return buf;
}

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

QString Text(const std::string& bytes) { return QString::fromStdString(AsUtf8(bytes)); }

// Colours of the conditions in the session's picture.
const QColor kConditionColours[] = {{30, 90, 200}, {200, 90, 20}, {20, 140, 60}, {140, 40, 160},
                                    {0, 140, 150}, {150, 110, 0}, {90, 90, 90},  {210, 40, 110}};

// A file of our own beside the outputs: created new (never one that is
// there, never through a link), written in full and closed.
bool WriteNew(const std::string& path, const std::string& text, std::string& error) {
    // Write() reads errno after a failed call to tell a name already taken (EEXIST) from other
    // failures, so nothing that could change errno may be added after a failed open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = path + ": cannot be created: " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // write() may take only part of the text, so the loop goes on from what was taken. An
    // interrupted call is repeated; a return of 0 sets no errno and is reported as an I/O error.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = path + ": cannot be written: " + std::strerror(n == 0 ? EIO : errno);
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close(), so its result decides too, and the
    // incomplete file is removed.
    if (::close(fd) != 0) {
        error = path + ": cannot be written: " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// What the folder being read gave so far: kept apart until the folder was
// read in full, since a reading that starts again forgets it.
struct SessionReport::Pending {
    std::string folder;
    const DataFolderReader* reader = nullptr;
    // Keyed by the run's address, so the reader's runs must stay where they are from the first
    // line of the folder until their rows have been given.
    std::unordered_map<const FolderRun*, Gathered> gathered;
    std::map<std::string, Means> means;
    Orphans orphans;
    // The runs of each subject begun in this folder so far (numbered on
    // from the session's count), and the number of each run.
    std::map<std::string, int> runsOfSubject;
    // Kept apart from `gathered` because a run without a single period line needs a number too.
    std::unordered_map<const FolderRun*, int> numbers;
    // The run whose lines are being read, and its periods for its picture.
    const FolderRun* current = nullptr;
    // Filled only while `drawCurrent` is set and emptied when the run ends, so the periods of one
    // run at most are held here.
    LoggedRun periods;
    bool drawCurrent = false;
};

void SessionReport::Means::Add(long trial, const PeriodLine& p) {
    // The trial number decides how long the arrays get, so a damaged line with a huge number is
    // left out of the means instead of claiming memory for it.
    if (trial < 1 || trial > 100000) return;
    const std::size_t i = static_cast<std::size_t>(trial - 1);
    // Trial n lies at index n - 1 and the five arrays always have the same length. A first line of
    // trial 3 makes them three long, with a count of 0 for trials 1 and 2; the users of the means
    // skip such entries.
    if (amount.size() <= i) {
        amount.resize(i + 1);
        goal.resize(i + 1);
        below.resize(i + 1);
        above.resize(i + 1);
        count.resize(i + 1);
    }
    // Sums are stored, not means, so that Merge() can add folders and conditions together exactly;
    // the division by `count` comes when the picture is drawn.
    amount[i] += p.amount;
    goal[i] += p.goal;
    below[i] += p.bandBelow;
    above[i] += p.bandAbove;
    ++count[i];
}

// Adds another set of sums to this one, growing it first when the other reaches further.
// CommitFolder() uses it to join folders, SessionPicture() to join conditions.
void SessionReport::Means::Merge(const Means& o) {
    if (amount.size() < o.amount.size()) {
        amount.resize(o.amount.size());
        goal.resize(o.amount.size());
        below.resize(o.amount.size());
        above.resize(o.amount.size());
        count.resize(o.amount.size());
    }
    for (std::size_t i = 0; i < o.amount.size(); ++i) {
        amount[i] += o.amount[i];
        goal[i] += o.goal[i];
        below[i] += o.below[i];
        above[i] += o.above[i];
        count[i] += o.count[i];
    }
    runs += o.runs;
}

SessionReport::SessionReport(bool raw) : raw_(raw) {}

// Removes temporary files that were written but never put in place, for an export given up between
// the two steps.
SessionReport::~SessionReport() { Discard(); }

void SessionReport::Warning(const std::string& text) {
    // Counted even when the text is no longer kept, so that the page can say how many more there
    // were.
    ++warningsTotal_;
    if (warnings_.size() < kMaxWarningsShown) warnings_.push_back(text);
}

void SessionReport::BeginFolder(const std::string& folder, const DataFolderReader& reader) {
    // The sink is not told when a folder ends, so the start of the next one closes the one before.
    // The last folder is closed by Write().
    CommitFolder();
    pending_ = std::make_unique<Pending>();
    pending_->folder = folder;
    pending_->reader = &reader;
    folders_.push_back(folder);
}

void SessionReport::ForgetFolder() {
    if (!pending_) return;
    const std::string folder = pending_->folder;
    const DataFolderReader* reader = pending_->reader;
    // A fresh Pending drops the sums, stray lines, pictures and run numbers of the broken-off
    // reading. The session's own totals have not been touched yet, so a second reading numbers the
    // runs as the first did.
    pending_ = std::make_unique<Pending>();
    pending_->folder = folder;
    pending_->reader = reader;
}

// Draws the picture of the run whose lines were being read and lets its periods go. Called when a
// line of another run comes, when the run's own row comes and when the folder is closed; with no
// current run it does nothing.
void SessionReport::EndCurrentRun() {
    Pending& p = *pending_;
    if (!p.current) return;
    if (p.drawCurrent && !p.periods.periods.empty()) {
        Gathered& g = p.gathered[p.current];
        if (g.picture.empty()) g.picture = Base64Png(DrawRunPlot(p.periods));
    }
    p.periods.periods.clear();
    p.current = nullptr;
}

void SessionReport::Period(const PeriodLine& line, const FolderRun* run) {
    if (!pending_) return;
    Pending& p = *pending_;
    if (!run) {
        ++p.orphans.lines;
        const long n = line.line.number;
        if (!p.orphans.ranges.empty() && p.orphans.ranges.back().second + 1 == n)
            p.orphans.ranges.back().second = n;
        else if (p.orphans.ranges.size() < kOrphanRangesKept)
            p.orphans.ranges.emplace_back(n, n);
        return;
    }
    // Lines of a run normally follow one another, so the work per run is done only when the run
    // changes.
    if (run != p.current) {
        EndCurrentRun();
        p.current = run;
        const auto [it, added] = p.gathered.try_emplace(run);
        if (added) {
            // Looked up once, at the run's first line, and used for its later lines. The run is
            // counted in its condition here as well, so a run without period lines is not among
            // the runs shown in the picture's legend.
            it->second.condition = p.reader ? p.reader->StartField(*run, kConditionColumn).value_or("") : "";
            ++p.means[it->second.condition].runs;
        }
        // Pictures for the first runs only; a run whose lines come back
        // after another's keeps the picture of its first stretch.
        p.drawCurrent = added && pictures_ + p.gathered.size() <= kMaxPictures;
        p.periods.subject = run->subject;
        p.periods.version = run->version;
        // Asking for the number here fixes it in the order in which the runs' lines begin.
        p.periods.number = Number(*run);
    }
    Gathered& g = p.gathered[run];
    ++g.logged;
    if (line.currentBonus > 0) ++g.bonus;
    // Summed as absolute values, so that amounts above and below the goal do not cancel out; the
    // outputs divide it by the number of lines logged.
    g.sumAbsDistance += std::abs(line.amount - line.goal);
    g.lastTrial = std::max(g.lastTrial, line.trial);
    // Overwritten by each line, so the last one read remains. Run() takes it as the end of a run
    // that has no usable end time.
    g.lastDate.assign(line.field(PeriodLogColumn::Date));
    g.lastEndTime.assign(line.field(PeriodLogColumn::EndTime));
    p.means[g.condition].Add(line.trial, line);
    if (p.drawCurrent) p.periods.periods.push_back(LoggedPeriodOf(line));
}

void SessionReport::Run(const FolderRun& run, const std::vector<std::pair<std::string_view, std::string_view>>& cells) {
    if (!pending_) return;
    Pending& p = *pending_;
    // Must come before the lookup below: it stores the picture in the gathered data, which is then
    // copied into the row.
    if (p.current == &run) EndCurrentRun();
    const auto cell = [&](std::string_view name) {
        // A column that is not among the cells reads as empty text.
        for (const auto& [n, v] : cells)
            if (n == name) return std::string(v);
        return std::string();
    };
    RunSummary r;
    r.folder = p.folder;
    r.host = cell("Host");
    r.program = cell("Program");
    r.runId = cell("RunId");
    r.subject = cell("Subject");
    r.version = cell("Version");
    r.derived = run.derived;
    r.startDate = cell("StartDate");
    r.startTime = cell("StartTime");
    r.endDate = cell("EndDate");
    r.endTime = cell("EndTime");
    r.ending = cell("Ending");
    r.completed = cell("Completed");
    r.finalTotal = cell("FinalTotal");
    r.payment = cell("Payment");
    r.maxTrial = cell("MaxTrial");
    r.endRecorded = run.state == RunState::Ended;
    const auto found = p.gathered.find(&run);
    // A run without period lines has nothing gathered and gets zeros and empty texts.
    const Gathered g = found != p.gathered.end() ? found->second : Gathered();
    r.condition = g.condition.empty() ? cell("Condition") : g.condition;
    r.periodsLogged = g.logged;
    r.bonusPeriods = g.bonus;
    r.sumAbsDistance = g.sumAbsDistance;
    r.picture = g.picture;
    // Counts the pictures of finished rows. Period() adds the runs still gathered to it when it
    // decides whether another picture may be drawn.
    if (!r.picture.empty()) ++pictures_;
    // Played: as the ledger's end line says when it says so; a completed
    // run played them all; otherwise at least the last period logged.
    r.periodsPlayed = std::max(g.lastTrial, run.loggedPeriods);
    const std::optional<std::string> played =
        p.reader ? p.reader->EndField(run, kPeriodsPlayedColumn) : std::optional<std::string>();
    if (played && !played->empty())
        r.periodsPlayed = Whole(*played, r.periodsPlayed);
    else if (r.completed == "yes")
        r.periodsPlayed = std::max(r.periodsPlayed, Whole(r.maxTrial));
    // Time taken: from the run's start to its end line, or to its last period.
    const std::optional<long long> from = Moment(r.startDate, r.startTime);
    std::optional<long long> to = Moment(r.endDate, r.endTime);
    if (!to) to = Moment(g.lastDate, g.lastEndTime);
    // Left empty when either moment is missing or the end lies before the start, as after a clock
    // was set back. A run from 23:50:00 to 00:10:00 of the next day takes 1200 seconds.
    if (from && to && *to >= *from) r.seconds = static_cast<long>(*to - *from);
    // Needs the entry in `numbers` that is erased below. A run without period lines gets its
    // number only here.
    r.number = Number(run);
    runs_.push_back(std::move(r));
    // Each run's row comes once, after all the folder's lines: what it gathered goes.
    if (found != p.gathered.end()) p.gathered.erase(found);
    p.numbers.erase(&run);
}

// Gives a run its place among the runs of its subject, once, and the same number when asked again.
// With two runs of the subject in folders already closed, the first one in this folder gets 2 + 1
// = 3.
int SessionReport::Number(const FolderRun& run) {
    Pending& p = *pending_;
    const auto [it, added] = p.numbers.try_emplace(&run, 0);
    if (added) it->second = runsOfSubject_[run.subject] + ++p.runsOfSubject[run.subject];
    return it->second;
}

void SessionReport::Answer(const std::string& runId, const std::string&, const std::string&) {
    // An answer that was joined to no run has an empty id and is not counted in a row.
    if (!pending_ || runId.empty()) return;
    // The answers come after the folder's runs, each with the run the
    // export joined it to.
    for (auto it = runs_.rbegin(); it != runs_.rend() && it->folder == pending_->folder; ++it) {
        // The search goes backwards and ends at the first row of another folder, so a run with the
        // same id elsewhere does not get the answer. Only one row is counted up.
        if (it->runId != runId) continue;
        ++it->answers;
        return;
    }
}

void SessionReport::CommitFolder() {
    if (!pending_) return;
    // Comes first, since it still draws from the pending data that is dropped at the end. With
    // nothing pending the whole call does nothing, so it may be repeated.
    EndCurrentRun();
    for (const auto& [condition, m] : pending_->means) means_[condition].Merge(m);
    for (const auto& [subject, n] : pending_->runsOfSubject) runsOfSubject_[subject] += n;
    if (pending_->orphans.lines > 0) orphans_.emplace_back(pending_->folder, pending_->orphans);
    pending_.reset();
}

std::string SessionReport::Csv() const {
    std::string out;
    const auto cell = [&](const std::string& text, CellKind kind) {
        if (!out.empty() && out.back() != '\n') out += ',';
        // The apostrophe has to go in before the quoting: afterwards a quoted cell would begin
        // with a double quote and its first character would no longer be seen. In raw mode that
        // step is left out.
        out += CsvField(raw_ ? text : SpreadsheetSafe(text, kind));
    };
    // The cells below are written by position, so a new column has to be put at the same place in
    // both lists.
    const char* header[] = {"RunId",       "Derived",      "Folder",           "Host",          "Subject",
                            "Condition",   "Version",      "StartDate",        "StartTime",     "Ending",
                            "Completed",   "EndRecorded",  "AllPeriodsLogged", "PeriodsPlayed", "PeriodsLogged",
                            "LostPeriods", "BonusPeriods", "MeanAbsDistance",  "Seconds",       "QuestionnaireAnswers",
                            "FinalTotal",  "Payment"};
    for (const char* h : header) cell(h, CellKind::Text);
    out += "\r\n";
    using K = CellKind;
    for (const RunSummary& r : runs_) {
        cell(r.runId, K::Text);
        cell(r.derived ? "yes" : "no", K::Text);
        cell(r.folder, K::Text);
        cell(r.host, K::Text);
        cell(r.subject, K::Text);
        cell(r.condition, K::Text);
        cell(r.version, K::Text);
        cell(r.startDate, K::Text);
        cell(r.startTime, K::Text);
        cell(r.ending, K::Text);
        cell(r.completed, K::Text);
        // Blank for a derived run: without a ledger there is no end line to be present or missing.
        cell(r.derived ? "" : r.endRecorded ? "yes" : "no", K::Text);
        cell(r.lostPeriods() == 0 ? "yes" : "no", K::Text);
        cell(std::to_string(r.periodsPlayed), K::Number);
        cell(std::to_string(r.periodsLogged), K::Number);
        cell(std::to_string(r.lostPeriods()), K::Number);
        cell(std::to_string(r.bonusPeriods), K::Number);
        // Blank rather than a division by zero when nothing was logged. Three periods at distances
        // 2, 0 and 1 give 1.0000.
        cell(r.periodsLogged > 0 ? Fixed(r.sumAbsDistance / double(r.periodsLogged), 4) : "", K::Number);
        cell(r.seconds ? std::to_string(*r.seconds) : "", K::Number);
        cell(std::to_string(r.answers), K::Number);
        cell(r.finalTotal, K::Number);
        cell(r.payment, K::Number);
        out += "\r\n";
    }
    return out;
}

// Draws the mean amount of each condition over the periods, on top of the goal and band averaged
// over the whole session. Returns an empty text when no period was counted, and the page then
// leaves the section out.
std::string SessionReport::SessionPicture() const {
    // The conditions with periods, and the overall goal and band per period.
    std::vector<const std::pair<const std::string, Means>*> series;
    Means all;
    for (const auto& entry : means_) {
        // The list points into `means_`, which must not change until the drawing is done.
        if (entry.second.amount.empty()) continue;
        series.push_back(&entry);
        // Joining sums weighs each logged line alike, not each condition. Three lines with goal 10
        // in one condition and one line with goal 14 in another give (30 + 14) / 4 = 11.
        all.Merge(entry.second);
    }
    if (series.empty()) return {};
    LoggedRun frame;  // the axes' ranges as a run of the means would have them
    for (std::size_t i = 0; i < all.amount.size(); ++i) {
        if (all.count[i] == 0) continue;
        const double n = double(all.count[i]);
        LoggedPeriod p;
        p.trial = long(i) + 1;
        p.goal = all.goal[i] / n;
        p.bandBelow = all.below[i] / n;
        p.bandAbove = all.above[i] / n;
        // The goal stands in for the amount at first, so these entries bring in only the goal and
        // its band; the conditions' own means are added next.
        p.amount = p.goal;
        frame.periods.push_back(p);
    }
    for (const auto* s : series)
        for (std::size_t i = 0; i < s->second.amount.size(); ++i)
            if (s->second.count[i] > 0) {
                // Copied from an entry that exists, since a listed condition has at least one
                // counted period. Its goal and band are in the frame already, so only the period
                // and the amount are new to the ranges.
                LoggedPeriod p = frame.periods.front();
                p.trial = long(i) + 1;
                p.amount = s->second.amount[i] / double(s->second.count[i]);
                frame.periods.push_back(p);
            }
    // The entries were added one condition after another; this puts them in the order of their
    // periods.
    std::sort(frame.periods.begin(), frame.periods.end(),
              [](const LoggedPeriod& a, const LoggedPeriod& b) { return a.trial < b.trial; });
    const PlotGeometry g = LayoutRunPlot(frame);

    QImage image(kPlotWidth, kPlotHeight, QImage::Format_RGB32);
    image.fill(kPlotBackground);
    QPainter p(&image);
    QFont font = p.font();
    font.setPixelSize(13);
    QFont title = font;
    title.setPixelSize(16);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRectF(g.area.left(), 8, g.area.width(), 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Mean amount in the tank per period, by condition"));
    p.setFont(font);
    // The goal band and line, period by period.
    p.setPen(Qt::NoPen);
    p.setBrush(kPlotBand);
    for (std::size_t i = 0; i < all.amount.size(); ++i) {
        if (all.count[i] == 0) continue;
        const double n = double(all.count[i]), t = double(i + 1);
        const double goal = all.goal[i] / n;
        // Each period fills its full width, from half a period before its number to half a period
        // after. Period 4 covers 3.5 to 4.5, so the bands of neighbouring periods touch and a
        // change of goal shows as a step.
        p.drawRect(QRectF(QPointF(g.xOf(t - 0.5), g.yOf(goal + all.above[i] / n)),
                          QPointF(g.xOf(t + 0.5), g.yOf(goal - all.below[i] / n))));
    }
    p.setPen(QPen(kPlotGoal, 2, Qt::SolidLine, Qt::FlatCap));
    for (std::size_t i = 0; i < all.amount.size(); ++i) {
        if (all.count[i] == 0) continue;
        const double t = double(i + 1), y = g.yOf(all.goal[i] / double(all.count[i]));
        p.drawLine(QPointF(g.xOf(t - 0.5), y), QPointF(g.xOf(t + 0.5), y));
    }
    // One line per condition.
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(Qt::NoBrush);
    for (std::size_t k = 0; k < series.size(); ++k) {
        const Means& m = series[k]->second;
        QPainterPath path;
        bool started = false;
        for (std::size_t i = 0; i < m.amount.size(); ++i) {
            // A period this condition never logged gives no point; the line runs straight on to
            // its next one.
            if (m.count[i] == 0) continue;
            const QPointF pt(g.xOf(double(i + 1)), g.yOf(m.amount[i] / double(m.count[i])));
            if (started)
                path.lineTo(pt);
            else
                path.moveTo(pt);
            started = true;
        }
        // The colours start again after the last one. The legend uses the same index, so the order
        // of `series` ties a line to its label.
        p.setPen(QPen(kConditionColours[k % std::size(kConditionColours)], 2.5));
        p.drawPath(path);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    // Axes and labels.
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(g.area);
    // Rounds the distance between tick marks up to 1, 2, 5 or 10 times a power of ten, so about
    // `ticks` marks or fewer fit. A span of 100 with 8 ticks gives 12.5, which becomes 20. The
    // span must be above zero because its logarithm is taken.
    const auto step = [](double span, int ticks) {
        const double raw = span / ticks, power = std::pow(10.0, std::floor(std::log10(raw)));
        for (double m : {1.0, 2.0, 5.0})
            if (raw <= m * power) return m * power;
        return 10 * power;
    };
    const double yStep = step(g.highGallons - g.lowGallons, 8);
    // The first mark is the lowest multiple of the step inside the range: with a low end of 13 and
    // a step of 20 it is 20.
    for (double y = std::ceil(g.lowGallons / yStep) * yStep; y <= g.highGallons; y += yStep) {
        p.drawLine(QPointF(g.area.left() - 5, g.yOf(y)), QPointF(g.area.left(), g.yOf(y)));
        // Adding up steps leaves small rounding errors, so a mark meant to be zero may come out as
        // a tiny number or as minus zero; both are labelled 0.
        p.drawText(QRectF(0, g.yOf(y) - 10, g.area.left() - 8, 20), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(std::abs(y) < yStep / 1e6 ? 0.0 : y, 'g', 6));
    }
    // Periods are whole numbers, so the step is at least 1: five periods would give 0.5 and so two
    // marks per period.
    const double xStep = std::max(1.0, step(g.lastPeriod - g.firstPeriod + 1, 10));
    for (double t = std::ceil(g.firstPeriod / xStep) * xStep; t <= g.lastPeriod; t += xStep) {
        p.drawLine(QPointF(g.xOf(t), g.area.bottom()), QPointF(g.xOf(t), g.area.bottom() + 5));
        p.drawText(QRectF(g.xOf(t) - 30, g.area.bottom() + 6, 60, 18), Qt::AlignHCenter | Qt::AlignTop,
                   QString::number(t, 'f', 0));
    }
    p.drawText(QRectF(g.area.left(), kPlotHeight - 40, g.area.width(), 18), Qt::AlignHCenter, QStringLiteral("period"));
    // Legend: each condition with its number of runs, then the goal.
    double x = g.area.left();
    const double ly = kPlotHeight - 14;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const QString name = series[k]->first.empty() ? QStringLiteral("no condition") : Text(series[k]->first);
        const QString label = QStringLiteral("%1 (%2 runs)").arg(name).arg(series[k]->second.runs);
        p.setPen(QPen(kConditionColours[k % std::size(kConditionColours)], 2.5));
        p.drawLine(QPointF(x, ly), QPointF(x + 20, ly));
        p.setPen(Qt::black);
        const double w = p.fontMetrics().horizontalAdvance(label);
        p.drawText(QRectF(x + 26, ly - 9, w + 4, 18), Qt::AlignLeft | Qt::AlignVCenter, label);
        // Moves on by the 20 pixel sample with its gap of 6, the measured width of the label and a
        // space of 24 before the next entry.
        x += 26 + w + 24;
    }
    p.fillRect(QRectF(x, ly - 6, 20, 12), kPlotBand);
    p.setPen(QPen(kPlotGoal, 2));
    p.drawLine(QPointF(x, ly), QPointF(x + 20, ly));
    p.setPen(Qt::black);
    p.drawText(QRectF(x + 26, ly - 9, 200, 18), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("goal and band"));
    // Painting ends before the image is encoded.
    p.end();
    return Base64Png(image);
}

// Builds the page as one text with its style and pictures inside, so the file can be moved or sent
// alone. It needs the last folder to be closed already, which Write() sees to. Texts from the data
// folders pass through `e` before they go into the markup.
std::string SessionReport::Html() const {
    const auto e = [](const std::string& s) { return HtmlEscaped(s); };
    long completed = 0, cutOff = 0, lost = 0, logged = 0, unfinished = 0;
    double paid = 0;
    bool conditions = false;
    for (const RunSummary& r : runs_) {
        completed += r.completed == "yes";
        // A derived run has no end line to miss and a run in progress may still get one, so
        // neither counts as cut off.
        cutOff += !r.derived && !r.endRecorded && r.ending != "in-progress";
        unfinished += r.ending == "in-progress";
        lost += r.lostPeriods();
        logged += r.periodsLogged;
        // An empty payment, or one that does not begin with a number, adds 0.
        paid += std::atof(r.payment.c_str());
        // One run with a condition is enough for the table to get that column; the heading and the
        // rows both test this flag and so stay in step.
        conditions = conditions || !r.condition.empty();
    }
    long orphanLines = 0;
    for (const auto& [folder, o] : orphans_) orphanLines += o.lines;
    char made[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(made, sizeof made, "%Y-%m-%d %H:%M", &local);

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Lets the browser load nothing but embedded images and the inline style, and run no script. A
    // picture linked as a separate file, or a script added to the page, would be blocked.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src "
         "'unsafe-inline'\">\n";
    h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>Wendrick session report</title>\n<style>\n"
         "body { font: 15px/1.45 system-ui, \"Liberation Sans\", Arial, sans-serif; margin: 1.5em auto; "
         "max-width: 1400px; padding: 0 1.5em; color: #1d1d1f; }\n"
         "h1 { font-size: 1.6em; margin-bottom: .2em; } h2 { font-size: 1.25em; margin-top: 1.6em; "
         "border-bottom: 1px solid #ddd; padding-bottom: .2em; }\n"
         ".meta { color: #555; margin-top: 0; }\n"
         "table { border-collapse: collapse; } th, td { padding: .35em .6em; border-bottom: 1px solid #e4e4e4; "
         "text-align: left; vertical-align: top; }\n"
         "th { background: #eceff3; font-size: .85em; } td.num { text-align: right; font-variant-numeric: "
         "tabular-nums; }\n"
         "tr.flag td { background: #fff4e5; } .summary td { font-size: 1.05em; }\n"
         "img { max-width: 100%; height: auto; border: 1px solid #ddd; }\n"
         ".runs { display: grid; grid-template-columns: repeat(auto-fill, minmax(560px, 1fr)); gap: 1.2em; }\n"
         "figure { margin: 0; } figcaption { font-size: .9em; color: #333; margin-top: .3em; }\n"
         "ul.warnings { font-size: .9em; color: #7a3b00; }\n"
         "</style>\n</head>\n<body>\n";
    h += "<h1>Wendrick session report</h1>\n<p class=\"meta\">" + e(VersionLine("wendrick-export")) + ", " + made +
         "; folders: ";
    for (std::size_t i = 0; i < folders_.size(); ++i) h += (i ? ", " : "") + e(folders_[i]);
    h += "</p>\n";

    h += "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"summary\">\n";
    const auto row = [&](const std::string& what, const std::string& value) {
        h += "<tr><th>" + what + "</th><td class=\"num\">" + value + "</td></tr>\n";
    };
    row("Runs", std::to_string(runs_.size()));
    row("Completed", std::to_string(completed));
    row("Cut off (no end line)", std::to_string(cutOff));
    row("In progress when exported", std::to_string(unfinished));
    row("Periods logged", std::to_string(logged));
    row("Periods lost (played, not in Data.txt)", std::to_string(lost));
    row("Period lines of no recorded run", std::to_string(orphanLines));
    row("Payments in total", Fixed(paid, 2));
    h += "</table>\n</section>\n";

    const std::string session = SessionPicture();
    if (!session.empty())
        h += "<section id=\"session\">\n<h2>The session</h2>\n<figure><img alt=\"Mean amount per period by condition, "
             "with the goal line and band\" src=\"data:image/png;base64," +
             session + "\"></figure>\n</section>\n";

    h += "<section id=\"participants\">\n<h2>Participants and payments</h2>\n<table>\n<thead><tr><th>Subject</th>";
    if (conditions) h += "<th>Condition</th>";
    h += "<th>Folder</th><th>Host</th><th>Run</th><th>Ending</th><th>Periods played</th><th>Periods logged</th>"
         "<th>Lost</th><th>Bonus periods</th><th>Mean |amount &minus; goal|</th><th>Time</th>"
         "<th>Questionnaire</th><th>Payment</th></tr></thead>\n<tbody>\n";
    for (const RunSummary& r : runs_) {
        // Marks rows that need a look: lost periods, or a ledger run without its end line. Unlike
        // the count of cut-off runs above, a run in progress is not excepted.
        const bool flag = r.lostPeriods() > 0 || (!r.derived && !r.endRecorded);
        h += std::string("<tr") + (flag ? " class=\"flag\"" : "") + " data-run-id=\"" + e(r.runId) + "\">";
        h += "<td>" + e(r.subject) + "</td>";
        if (conditions) h += "<td>" + e(r.condition) + "</td>";
        h += "<td>" + e(r.folder) + "</td><td>" + e(r.host) + "</td>";
        // The first eight characters of a ledger run's id are shown and the full id appears as the
        // cell's tooltip. A derived run's id is shown whole.
        h += "<td title=\"" + e(r.runId) + "\">" + e(r.derived ? r.runId : r.runId.substr(0, 8)) + "</td>";
        // An empty ending means different things: without a ledger nothing could be recorded, with
        // one the end line is missing.
        std::string ending = r.ending.empty() ? (r.derived ? "unknown (no ledger)" : "cut off") : r.ending;
        h += "<td>" + e(ending) + "</td>";
        h += "<td class=\"num\">" + std::to_string(r.periodsPlayed) + "</td>";
        h += "<td class=\"num\">" + std::to_string(r.periodsLogged) + "</td>";
        h += "<td class=\"num\">" + std::to_string(r.lostPeriods()) + "</td>";
        h += "<td class=\"num\">" + std::to_string(r.bonusPeriods) + "</td>";
        h += "<td class=\"num\">" +
             (r.periodsLogged > 0 ? Fixed(r.sumAbsDistance / double(r.periodsLogged), 3) : std::string()) + "</td>";
        h += "<td class=\"num\">" + (r.seconds ? Duration(*r.seconds) : std::string()) + "</td>";
        h += "<td>" + std::string(r.answers > 0 ? "answered" : "no") + "</td>";
        h += "<td class=\"num payment\">" + e(r.payment) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n</section>\n";

    if (!orphans_.empty()) {
        h += "<section id=\"orphans\">\n<h2>Period lines of no recorded run</h2>\n<p>These lines of Data.txt lie "
             "outside every run of the ledger; they are not counted in any run.</p>\n<ul>\n";
        for (const auto& [folder, o] : orphans_) {
            h += "<li>" + e(folder) + "/Data.txt: " + std::to_string(o.lines) + (o.lines == 1 ? " line" : " lines") +
                 " (line";
            long listed = 0;
            for (std::size_t i = 0; i < o.ranges.size(); ++i) {
                const auto [a, b] = o.ranges[i];
                h += (i                                ? ", "
                      : a == b && o.ranges.size() == 1 ? " "
                                                       : "s ") +
                     std::to_string(a) + (b > a ? "&ndash;" + std::to_string(b) : "");
                listed += b - a + 1;
            }
            // The ranges cover fewer lines than were counted when the limit on ranges cut the list
            // short.
            if (listed < o.lines) h += ", &hellip;";
            h += ")</li>\n";
        }
        h += "</ul>\n</section>\n";
    }
    if (!warnings_.empty()) {
        h += "<section id=\"warnings\">\n<h2>What the export warned about</h2>\n<ul class=\"warnings\">\n";
        for (const std::string& w : warnings_) h += "<li>" + e(w) + "</li>\n";
        // Says how many warnings came after the list was full.
        if (warningsTotal_ > static_cast<long>(warnings_.size()))
            h += "<li>and " + std::to_string(warningsTotal_ - static_cast<long>(warnings_.size())) + " more</li>\n";
        h += "</ul>\n</section>\n";
    }

    h += "<section id=\"runs\">\n<h2>Every run</h2>\n";
    if (pictures_ < runs_.size())
        h += "<p>Pictures are drawn for the first " + std::to_string(kMaxPictures) +
             " runs; plotrun draws any run of a folder.</p>\n";
    h += "<div class=\"runs\">\n";
    for (const RunSummary& r : runs_) {
        // Runs without a picture, because they came after the limit or logged no periods, are left
        // out here but keep their row in the table above.
        if (r.picture.empty()) continue;
        h += "<figure class=\"run\" data-run-id=\"" + e(r.runId) + "\"><img alt=\"Subject " + e(r.subject) + ", run " +
             std::to_string(r.number) + "\" src=\"data:image/png;base64," + r.picture + "\"><figcaption>" +
             e(r.subject) + (r.condition.empty() ? "" : " (" + e(r.condition) + ")") + ", " + e(r.folder) + ", run " +
             e(r.runId) + "; payment " + e(r.payment) + "</figcaption></figure>\n";
    }
    h += "</div>\n</section>\n</body>\n</html>\n";
    return h;
}

bool SessionReport::Write(const std::string& outDir, std::string& error) {
    // Closes the last folder before the texts are built from the session's totals. Discard() then
    // removes temporary files of an earlier call, so `files_` holds this call's files only.
    CommitFolder();
    Discard();
    const std::string tag = "." + std::to_string(::getpid()) + ".tmp";
    const std::pair<std::string, std::string> outputs[] = {{"report.html", Html()}, {"participants.csv", Csv()}};
    for (const auto& [name, text] : outputs) {
        const std::string final = (fs::path(outDir) / name).string();
        struct stat st {};
        // A folder under the final name would make the rename fail later, so it is found here,
        // before anything is put in place. lstat() looks at the name itself, so a link to a folder
        // is not taken for one.
        if (::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = final + ": is a folder";
            Discard();
            return false;
        }
        std::string temp;
        bool made = false;
        for (int k = 0; k < 100 && !made; ++k) {
            // Lies in the output folder itself, because rename() works only within one file
            // system. Process 4321 first tries ".report.html.4321.tmp0".
            temp = (fs::path(outDir) / ("." + name + tag + std::to_string(k))).string();
            std::string why;
            made = WriteNew(temp, text, why);
            // Only a name already taken is worth another number. Other failures, such as a full
            // disk or a missing right, end the attempt, and the files written so far are removed.
            if (!made && errno != EEXIST) {
                error = why;
                Discard();
                return false;
            }
        }
        if (!made) {
            error = final + ": no temporary file could be made";
            Discard();
            return false;
        }
        files_.emplace_back(temp, final);
    }
    return true;
}

bool SessionReport::PutInPlace(std::string& error) {
    for (auto& [temp, final] : files_) {
        if (temp.empty()) continue;
        if (::rename(temp.c_str(), final.c_str()) != 0) {
            error = final + ": cannot be put in place: " + std::strerror(errno);
            // Files renamed before the failure stay in place. The rest remain listed, for
            // Discard() to remove or another call to try again.
            return false;
        }
        // An empty name marks the file as placed, so that Discard() has nothing of it left to
        // remove.
        temp.clear();
    }
    files_.clear();
    return true;
}

// Removes the temporary files not yet in place and forgets the list. Calling it again, or after
// everything was put in place, does nothing.
void SessionReport::Discard() {
    for (const auto& [temp, final] : files_)
        if (!temp.empty()) ::unlink(temp.c_str());
    files_.clear();
}

}  // namespace wendrick
