/*
 * Builds one TAB-separated line per set of answers and appends it through a LineAppender made for
 * that one call, which is given the header line as well.
 */
#include "recording/UnstoredAnswers.h"

#include "core/EscapedText.h"
#include "recording/LineAppender.h"
#include "recording/PeriodLog.h"

namespace wendrick {

std::string UnstoredAnswersHeaderLine() { return "Date\tTime\tRunId\tTable\tAnswers"; }

std::string UnstoredAnswersLine(const CalendarDate& date, const TimeOfDay& time, const std::string& runId,
                                const std::string& table,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string line = FormatDate(date) + "\t" + FormatTime(time) + "\t" + EscapeControlCharacters(runId) + "\t" +
                       EscapeControlCharacters(table);
    // Each answer carries its column name, so the number of fields may vary: two answers add
    // Question1=3 and Question2=5 after the four leading fields.
    for (const auto& [column, value] : fields) line += "\t" + column + "=" + EscapeControlCharacters(value);
    return line;
}

std::string AppendUnstoredAnswers(const std::string& path, const std::string& line) {
    return LineAppender(path, UnstoredAnswersHeaderLine(), "The file of unstored answers").AppendLine(line);
}

}  // namespace wendrick
