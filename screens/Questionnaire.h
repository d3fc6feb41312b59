// The end-of-run questionnaire Tasks1: three questions. Submit hands each
// answer to the program, which stores it as a row of datQuestionnaire.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/ExperimentState.h"
#include "core/Prompter.h"
#include "recording/ResultsRows.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace wendrick {

// The given names of the window and its controls, as their objectNames.
namespace ui::questionnaire {
inline constexpr char kForm[] = "Tasks1";
inline constexpr char kQuestion1Title[] = "Label1";
inline constexpr char kQuestion1Text[] = "Label2";
inline constexpr char kReasonsCaption[] = "Label3";
inline constexpr char kRatingCaption[] = "Label4";
inline constexpr char kQuestion2Text[] = "Label5";
inline constexpr char kQuestion2Title[] = "Label6";
inline constexpr char kQuestion3Title[] = "Label7";
inline constexpr char kQuestion3Text[] = "Label8";
inline constexpr char kRatingBox[] = "Combo1(0)";
inline constexpr char kReasonsBox[] = "Text1";
inline constexpr char kStrategyBox[] = "Text2";
inline constexpr char kStrategyChangeBox[] = "Text3";
inline constexpr char kSubmitButton[] = "Command1";
}  // namespace ui::questionnaire

// The prompt the rating box shows until a rating is given.
inline constexpr char kRatingPrompt[] = "Select";

// The text of question 1, with the goal band in gallons.
std::string QuestionOneText(const ExperimentState& s);

class QuestionnaireWindow : public QDialog {
    Q_OBJECT
public:
    // Records one answer (the program writes the row); true when stored.
    using Record = std::function<bool(const QuestionnaireAnswer&)>;
    // All three answers, handed over once the checks pass and before the
    // first row is written, so the program holds the whole set whatever
    // becomes of the rows.
    using Submitted = std::function<void(const std::vector<QuestionnaireAnswer>&)>;

    QuestionnaireWindow(ExperimentState& s, Prompter& prompter, Record record, QWidget* parent = nullptr);
    ~QuestionnaireWindow() override;

    // Submit: the checks in their order, then the three rows, then the window closes.
    void Submit();
    // Hands on the answer to one question: questionIndex 0, 1, 2 for questions 1, 2, 3.
    void recordAnswersForQuestions(std::int16_t questionIndex);
    void setSubmitted(Submitted submitted) { submitted_ = std::move(submitted); }

    // True while a questionnaire window exists.
    static bool Showing();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    // A rating was given (picked from the list, or confirmed with Enter or
    // Tab): the typing goes on in the reasons box.
    void RatingChosen();
    QuestionnaireAnswer AnswerTo(std::int16_t questionIndex) const;

    QLabel* question1Title_ = nullptr;
    QLabel* question1Text_ = nullptr;
    QLabel* reasonsCaption_ = nullptr;
    QLabel* ratingCaption_ = nullptr;
    QLabel* question2Text_ = nullptr;
    QLabel* question2Title_ = nullptr;
    QLabel* question3Title_ = nullptr;
    QLabel* question3Text_ = nullptr;
    QComboBox* ratingBox_ = nullptr;
    QPlainTextEdit* reasonsBox_ = nullptr;
    QPlainTextEdit* strategyBox_ = nullptr;
    QPlainTextEdit* strategyChangeBox_ = nullptr;
    QPushButton* submitButton_ = nullptr;

    ExperimentState& s_;
    Prompter& prompter_;
    Record record_;
    Submitted submitted_;
    bool submitting_ = false;
};

// Shows the questionnaire modally and returns when it has closed. Without a
// display it cannot be answered: it is skipped with a line on standard
// error. While a questionnaire is open (a refused retry inside it calls
// EndRun, which would show it again) a further call returns at once.
void RunQuestionnaire(ExperimentState& s, Prompter& prompter, QuestionnaireWindow::Record record,
                      QuestionnaireWindow::Submitted submitted = {});

}  // namespace wendrick
