// frmNewSubject: age, gender and field of study of a participant (wendrick3
// participant runs only). Begin hands the answers to the program, which
// records them as one row of datSubject.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "core/ExperimentState.h"
#include "recording/ResultsRows.h"
#include "screens/LoginScreen.h"

class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace wendrick {

// The given names of the screen and its controls, as their objectNames.
namespace ui::demographics {
inline constexpr char kForm[] = "frmNewSubject";
inline constexpr char kAgeLabel[] = "tagAge";
inline constexpr char kAgeBox[] = "txtAge";
inline constexpr char kGenderFrame[] = "fraGender";
inline constexpr char kFemaleOption[] = "optFemale";
inline constexpr char kMaleOption[] = "optMale";
inline constexpr char kMajorBox[] = "cboMajor";
inline constexpr char kBeginButton[] = "btnBegin";
inline constexpr char kCancelButton[] = "btnCancel";
}  // namespace ui::demographics

// The prompt the major box shows until a field of study is typed or picked.
inline constexpr char kMajorPrompt[] = "Major";

// The fields of study offered by cboMajor, in their order.
const QStringList& MajorList();

class DemographicsScreen : public QDialog {
    Q_OBJECT
public:
    // Records the answers (the program writes the row); true when stored.
    using Record = std::function<bool(const DemographicAnswers&)>;

    // `owner` is the login screen: the screen is centred on it, and the
    // Version column takes the text of its version box.
    DemographicsScreen(ExperimentState& s, Record record, LoginScreen* owner = nullptr);
    ~DemographicsScreen() override;

    // Which answers are given: 0 age, 1 gender, 2 major.
    Flag Answered[3] = {kFalse, kFalse, kFalse};
    // -1 once the answers have been recorded (the login screen reads it).
    Flag Cleared = kFalse;

    // Enables Begin exactly when all three answers are given.
    void UpdateBeginButton();
    // The answers as they stand, at the moment of asking.
    DemographicAnswers Answers() const;
    // Hands the answers to be recorded. Returns true when they were stored.
    bool WriteDemographics();

    // Begin: records the answers and closes the screen with Cleared -1.
    void Begin();
    // Cancel: closes the screen; nothing is recorded, Cleared stays 0.
    void Cancel();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void MajorChanged();
    bool FilterAgeKey(QKeyEvent* k);
    // While the prompt stands in the major box, the box's whole text is
    // selected and the first edit replaces it.
    bool FilterMajorEvent(QEvent* e);

    QLabel* ageLabel_ = nullptr;
    QLineEdit* ageBox_ = nullptr;
    QGroupBox* genderFrame_ = nullptr;
    QRadioButton* femaleOption_ = nullptr;
    QRadioButton* maleOption_ = nullptr;
    QComboBox* majorBox_ = nullptr;
    QPushButton* beginButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    bool majorPromptShown_ = true;

    ExperimentState& s_;
    Record record_;
    LoginScreen* owner_;
    bool writing_ = false;
};

// Shows the demographics screen modally. Returns true (Cleared) when Begin
// recorded the answers, false after Cancel.
bool ShowDemographics(ExperimentState& s, DemographicsScreen::Record record, LoginScreen* owner);

}  // namespace wendrick
