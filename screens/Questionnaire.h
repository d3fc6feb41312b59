// The end-of-run questionnaire Tasks1: three questions, stored as three rows
// of datQuestionnaire.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>

#include "core/ExperimentState.h"
#include "core/Prompter.h"
#include "recording/ResultsDatabase.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace wendrick {

// The text of question 1, with the goal band in gallons.
std::string QuestionOneText(const ExperimentState& s);

class QuestionnaireWindow : public QDialog {
    Q_OBJECT
public:
    // `hooks` are what the database writes need around them (EndRun, event handling).
    QuestionnaireWindow(ExperimentState& s, Prompter& prompter, std::string databasePath, ResultsDatabase::Hooks hooks,
                        QWidget* parent = nullptr);
    ~QuestionnaireWindow() override;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QComboBox* Combo1 = nullptr;  // the rating box, Combo1(0)
    QPlainTextEdit* Text1 = nullptr;
    QPlainTextEdit* Text2 = nullptr;
    QPlainTextEdit* Text3 = nullptr;
    QPushButton* Command1 = nullptr;

    // Submit: the checks in their order, then the three rows, then the window closes.
    void Submit();
    // Writes the row of one question: questionIndex 0, 1, 2 for questions 1, 2, 3.
    void recordAnswersForQuestions(std::int16_t questionIndex);

    // True while a questionnaire window exists.
    static bool Showing();

protected:
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void RatingChosen();

    ExperimentState& s_;
    Prompter& prompter_;
    std::string databasePath_;
    ResultsDatabase::Hooks hooks_;
    bool submitting_ = false;
};

// Shows the questionnaire modally and returns when it has closed. `endRun` is
// what a refused database retry calls. Without a display it cannot be
// answered: it is skipped with a line on standard error. While a
// questionnaire is open (a refused retry inside it calls EndRun, which would
// show it again) a further call returns at once.
void RunQuestionnaire(ExperimentState& s, Prompter& prompter, const std::string& databasePath,
                      std::function<void()> endRun);

}  // namespace wendrick
