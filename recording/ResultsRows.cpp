/*
 * Lays a participant's answers out as column and value pairs and passes them to
 * ResultsDatabase::WriteRow. Each call opens, commits and closes for its own row, so a row stored
 * earlier stays when a later one fails.
 */
#include "recording/ResultsRows.h"

#include <cstdint>

#include "core/NumberText.h"

namespace wendrick {

bool WriteDemographicsRow(ResultsDatabase& db, const DemographicAnswers& a, DatabaseError* failure) {
    return db.WriteRow("datSubject", "Recording demographics",
                       {{"Subject", a.subject},
                        {"Version", a.version},
                        {"Condition", a.condition},
                        {"Major", a.major},
                        {"Gender", a.gender},
                        {"Age", a.age},
                        {"Date", a.date},
                        {"Time", a.time}},
                       failure);
}

// The question number is cast because a plain int is neither of the number types in FieldValue;
// std::int64_t keeps it a whole number.
bool WriteQuestionnaireRow(ResultsDatabase& db, const QuestionnaireAnswer& a, DatabaseError* failure) {
    return db.WriteRow("datQuestionnaire", "Recording Questionnaire",
                       {{"Subject", a.subject},
                        {"Version", a.version},
                        {"QuestionNumber", static_cast<std::int64_t>(a.questionNumber)},
                        {"QuestionAnswer", a.answer}},
                       failure);
}

// Age goes through FormatGeneral because this list holds text only, whereas WriteDemographicsRow
// passes the double itself.
std::vector<std::pair<std::string, std::string>> DemographicsFields(const DemographicAnswers& a) {
    return {{"Subject", a.subject}, {"Version", a.version},        {"Condition", a.condition}, {"Major", a.major},
            {"Gender", a.gender},   {"Age", FormatGeneral(a.age)}, {"Date", a.date},           {"Time", a.time}};
}

}  // namespace wendrick
