/*
 * Matches the rows of two database tables to the runs of a folder, by two separate passes that
 * share nothing but the run list and the result. A demographics row is turned into a count of
 * seconds and goes to a run at the next start at or after it. Questionnaire rows carry no time
 * here, so they are first cut into questionnaires and then dealt out to the runs in order. A row
 * that fits no run is reported through the callback and left unjoined, never guessed.
 */
#include "tools/export/RunJoin.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

namespace wendrick {

namespace {

// The digits of `text` from `at`, `count` of them, as a number; none when
// one is not a digit.
std::optional<int> Digits(const std::string& text, std::size_t at, std::size_t count) {
    int v = 0;
    const char* first = text.data() + at;
    const auto [ptr, ec] = std::from_chars(first, first + count, v);
    // from_chars stops quietly at the first non-digit and accepts a leading minus, so "1x" and
    // "-5" must be refused here. The caller has to make sure that `count` characters exist from
    // `at`.
    if (ec != std::errc() || ptr != first + count || *first == '-' || *first == '+') return std::nullopt;
    return v;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Seconds since 1970-01-01 00:00:00 of the time as written, with no time zone applied; only
// differences and order matter to the join. The day is checked against 31 whatever the month, and
// second 60 is let through for a leap second.
std::optional<long long> Moment(const std::string& date, const std::string& time) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || time.size() != 8 || time[2] != ':' || time[5] != ':')
        return std::nullopt;
    const auto y = Digits(date, 0, 4), mo = Digits(date, 5, 2), d = Digits(date, 8, 2);
    const auto h = Digits(time, 0, 2), mi = Digits(time, 3, 2), s = Digits(time, 6, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
        *s > 60)
        return std::nullopt;
    // Days from the civil date (proleptic Gregorian).
    const long long year = *y - (*mo <= 2);
    // The year is counted from March, which puts the leap day last. 1970-01-01 gives year 1969,
    // era 4, yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
    const long long era = year / 400;
    const long long yoe = year - era * 400;
    const long long doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + *h * 3600LL + *mi * 60LL + *s;
}

JoinedRows JoinRowsToRuns(const std::vector<RunToJoin>& runs, const std::vector<SubjectRow>& subjects,
                          const std::vector<AnswerRow>& answers, const std::string& database,
                          const std::function<void(const std::string&)>& warn) {
    JoinedRows joined;
    joined.subjectRowOfRun.resize(runs.size());
    joined.runOfAnswer.resize(answers.size());

    // Demographics: the runs by their start.
    std::vector<std::size_t> byStart;
    // Runs without a start can take no demographics row, but they still take part in the
    // questionnaire pass.
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (runs[i].start) byStart.push_back(i);
    // The binary search below needs this order; stability keeps runs of the same second in the
    // order they were given.
    std::stable_sort(byStart.begin(), byStart.end(),
                     [&](std::size_t a, std::size_t b) { return *runs[a].start < *runs[b].start; });
    for (std::size_t r = 0; r < subjects.size(); ++r) {
        const SubjectRow& row = subjects[r];
        const std::string where = database + " datSubject row " + std::to_string(row.rowid) + " (subject " +
                                  Quoted(row.subject) + ", " + row.date + " " + row.time + ")";
        const std::optional<long long> at = Moment(row.date, row.time);
        if (!at) {
            warn(where + ": its Date and Time are not a date yyyy-MM-dd and a time HH:mm:ss; not joined to a run");
            continue;
        }
        auto it = std::lower_bound(byStart.begin(), byStart.end(), *at,
                                   [&](std::size_t i, long long m) { return *runs[i].start < m; });
        bool found = false;
        // Only runs that share the earliest start are tried. With starts 10:00:07 (A), 10:00:07
        // (B) and 10:00:09 (C), a row of B at 10:00:05 takes the second run, while a row of C is
        // refused. A run already taken keeps its first row.
        for (const auto firstAt = it; it != byStart.end() && *runs[*it].start == *runs[*firstAt].start; ++it) {
            if (runs[*it].subject != row.subject || joined.subjectRowOfRun[*it]) continue;
            joined.subjectRowOfRun[*it] = r;
            found = true;
            break;
        }
        if (!found) warn(where + ": no run of this subject starts next in the folder; not joined to a run");
    }

    // Questionnaires, in the order of their runs.
    struct Use {
        long questionnaires = 0, runsAsked = 0;
    };
    std::map<std::pair<std::string, std::string>, Use> uses;
    for (const RunToJoin& run : runs)
        if (run.mayHaveAnswers) ++uses[{run.subject, run.version}].runsAsked;
    std::size_t from = 0;  // the first run the next questionnaire may belong to
    for (std::size_t first = 0; first < answers.size();) {
        // One questionnaire: its subject's and version's rows while the question numbers rise.
        std::size_t last = first + 1;
        const auto number = [&](std::size_t i) {
            const std::string& n = answers[i].number;
            long v = 0;
            const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
            return ec == std::errc() && ptr == n.data() + n.size() ? std::optional<long>(v) : std::nullopt;
        };
        // Question numbers 1, 2, 3, 1, 2 make two questionnaires, of three and two rows. A number
        // that is not wholly numeric also ends the group, so such a row stands alone.
        while (last < answers.size() && answers[last].subject == answers[first].subject &&
               answers[last].version == answers[first].version && number(last) && number(last - 1) &&
               *number(last) > *number(last - 1))
            ++last;
        const AnswerRow& a = answers[first];
        ++uses[{a.subject, a.version}].questionnaires;
        std::size_t k = from;
        while (k < runs.size() &&
               !(runs[k].mayHaveAnswers && runs[k].subject == a.subject && runs[k].version == a.version))
            ++k;
        if (k < runs.size()) {
            for (std::size_t i = first; i < last; ++i) joined.runOfAnswer[i] = k;
            // Moves only on a match, so an unmatched questionnaire uses up no run. Runs passed
            // over are not tried again, which is why answers and runs must come in the same order.
            from = k + 1;
        } else {
            warn(database + " datQuestionnaire row" +
                 (last - first > 1 ? "s " + std::to_string(a.rowid) + "-" + std::to_string(answers[last - 1].rowid)
                                   : " " + std::to_string(a.rowid)) +
                 ": the answers of subject " + Quoted(a.subject) + (a.version.empty() ? "" : " (" + a.version + ")") +
                 " follow no run of theirs that ended with the questionnaire; RunId left empty");
        }
        first = last;
    }
    for (const auto& [key, use] : uses) {
        // With fewer questionnaires than runs, nothing tells which run lacks its answers: one
        // questionnaire for two runs lands on the first, perhaps wrongly, hence the warning.
        if (use.questionnaires == 0 || use.questionnaires >= use.runsAsked) continue;
        warn(database + ": subject " + Quoted(key.first) + (key.second.empty() ? "" : " (" + key.second + ")") +
             " has " + std::to_string(use.questionnaires) + " questionnaire(s) for " + std::to_string(use.runsAsked) +
             " runs that ended with the questionnaire; they are joined to those runs in order, check their RunId");
    }
    return joined;
}

}  // namespace wendrick
