// The rows a participant's answers make in the results database: one row of
// datSubject for the demographics, one row of datQuestionnaire per question
// of the questionnaire. The screens gather the answers; the program writes
// the rows through these, with the database's retry scheme and messages.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "recording/ResultsDatabase.h"

namespace wendrick {

// The demographics screen's answers, as its Begin gives them.
struct DemographicAnswers {
    std::string subject;
    std::string version;  // the login screen's version box (always empty)
    std::string condition;
    std::string major;
    std::string gender;  // "Male" or "Female"
    double age = 0;
    std::string date;  // yyyy-MM-dd, when Begin was pressed
    std::string time;  // HH:mm:ss
};

// One answer of the questionnaire.
struct QuestionnaireAnswer {
    std::string subject;
    std::string version;
    int questionNumber = 0;  // 1, 2 or 3
    std::string answer;
};

// Each writes its row through `db`; true when the row is stored (see
// ResultsDatabase::WriteRow for what happens otherwise).
// With `failure` given, a row that could not be stored is described there
// rather than reported.
bool WriteDemographicsRow(ResultsDatabase& db, const DemographicAnswers& a, DatabaseError* failure = nullptr);
bool WriteQuestionnaireRow(ResultsDatabase& db, const QuestionnaireAnswer& a, DatabaseError* failure = nullptr);

// The answers as the file of unstored answers keeps them (column, value).
std::vector<std::pair<std::string, std::string>> DemographicsFields(const DemographicAnswers& a);

}  // namespace wendrick
