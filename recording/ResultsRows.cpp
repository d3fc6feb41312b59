#include "recording/ResultsRows.h"

#include <cstdint>

namespace wendrick {

bool WriteDemographicsRow(ResultsDatabase& db, const DemographicAnswers& a) {
    return db.WriteRow("datSubject", "Recording demographics",
                       {{"Subject", a.subject},
                        {"Version", a.version},
                        {"Condition", a.condition},
                        {"Major", a.major},
                        {"Gender", a.gender},
                        {"Age", a.age},
                        {"Date", a.date},
                        {"Time", a.time}});
}

bool WriteQuestionnaireRow(ResultsDatabase& db, const QuestionnaireAnswer& a) {
    return db.WriteRow("datQuestionnaire", "Recording Questionnaire",
                       {{"Subject", a.subject},
                        {"Version", a.version},
                        {"QuestionNumber", static_cast<std::int64_t>(a.questionNumber)},
                        {"QuestionAnswer", a.answer}});
}

}  // namespace wendrick
