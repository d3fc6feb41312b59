// Joins the rows of a folder's results database to the folder's runs.
//
// Demographics: a datSubject row is written when the participant presses
// Begin, and the run starts right after it; nothing else starts in the
// folder in between. So a row belongs to the first run that starts at or
// after its date and time (the same second as a rule, the next one when the
// write crossed a second) and has its subject; among runs that start in the
// same second, the first of that subject not yet taken. A row whose first
// following run is another subject's (a login overtaken by a model client's)
// belongs to no run.
//
// Questionnaire answers carry no date or time. A run that ends with the
// questionnaire ends its program, so the answers come in the order of their
// runs: each questionnaire (the rows of one subject and version whose
// question numbers rise) belongs to the first run after the previous
// questionnaire's run that has its subject and version and ended where the
// questionnaire is shown (completed, or its model client lost; a run cut
// from the lines may have). Where a name has fewer questionnaires than such
// runs, the order decides, and a warning says so.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrick {

struct SubjectRow {
    long rowid = 0;
    std::string subject, age, gender, major, date, time;
};

struct AnswerRow {
    long rowid = 0;
    std::string subject, version, number, text;
};

// A run as the join sees it; the runs are given in the order they began.
struct RunToJoin {
    std::string subject, version;
    std::optional<long long> start;  // its start, in seconds (see Moment)
    bool mayHaveAnswers = false;     // it ended where the questionnaire is shown
};

struct JoinedRows {
    // Per run: the datSubject row (an index into the rows) that is its own.
    std::vector<std::optional<std::size_t>> subjectRowOfRun;
    // Per answer row: the run (an index into the runs) it belongs to.
    std::vector<std::optional<std::size_t>> runOfAnswer;
};

// `database` names the file in the warnings.
JoinedRows JoinRowsToRuns(const std::vector<RunToJoin>& runs, const std::vector<SubjectRow>& subjects,
                          const std::vector<AnswerRow>& answers, const std::string& database,
                          const std::function<void(const std::string&)>& warn);

// A date yyyy-MM-dd and a time HH:mm:ss as seconds on one scale; none when
// either is not in that form.
std::optional<long long> Moment(const std::string& date, const std::string& time);

}  // namespace wendrick
