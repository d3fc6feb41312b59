// Answers the results database could not store (a full disk, a database
// that is locked, read-only or damaged) are kept in a plain-text file beside
// it, so that no participant's answers are lost: UnstoredAnswers.txt, one
// line per set of answers (the demographics, or the questionnaire's answers
// that were not stored), appended and never rewritten.
//
// The file is TAB-separated with a header line, CR LF at each line's end:
// Date, Time (when the answers were given up), RunId, Table (datSubject or
// datQuestionnaire), then one field per answer, "Column=value" (the
// questionnaire's answers as Question1=, Question2=, Question3=). Control
// characters and backslashes in a value are written as \t, \r, \n, \xHH and
// \\, so each set stays on one line and reads back exactly.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/ExperimentState.h"
#include "recording/PeriodLog.h"

namespace wendrick {

inline constexpr char kUnstoredAnswersFileName[] = "UnstoredAnswers.txt";

std::string UnstoredAnswersHeaderLine();

// One set of answers as its line (without CR LF). `fields` are the columns
// and their values as text, in their order.
std::string UnstoredAnswersLine(const CalendarDate& date, const TimeOfDay& time, const std::string& runId,
                                const std::string& table,
                                const std::vector<std::pair<std::string, std::string>>& fields);

// Appends the line to the file at `path` (the header first when the file is
// new or empty). Returns an error text naming the file, or the empty text.
std::string AppendUnstoredAnswers(const std::string& path, const std::string& line);

}  // namespace wendrick
