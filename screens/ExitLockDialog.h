// frmPasswordAuth: the exit lock between a participant and the end of a run.
#pragma once

#include <QDialog>
#include <functional>

#include "core/ExperimentState.h"
#include "core/Prompter.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace wendrick {

// The given names of the dialog and its controls, as their objectNames.
namespace ui::exitlock {
inline constexpr char kForm[] = "frmPasswordAuth";
inline constexpr char kUserNameLabel[] = "Label1";
inline constexpr char kUserNameBox[] = "txtUsername";
inline constexpr char kPasswordLabel[] = "Label2";
inline constexpr char kPasswordBox[] = "txtPassword";
inline constexpr char kExitButton[] = "Command1";
inline constexpr char kCancelButton[] = "Command2";
}  // namespace ui::exitlock

// The exit dialog. Whenever it becomes the active window it fills in the
// configured user name and password and performs Exit Application, so the
// lock opens by itself; typing, the messages and Cancel remain for when that
// does not end the program. Its answer is whether the participant may leave
// (confirmed); `endRun` is what a confirmed exit asks of the program.
class ExitLockDialog : public QDialog {
    Q_OBJECT
public:
    ExitLockDialog(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent = nullptr);

    // Exit Application: check the two boxes; on a match the exit is
    // confirmed and the run ends through EndRun. The dialog stays open.
    void ExitApplication();
    // Cancel: the exit is not confirmed; the dialog closes.
    void Cancel();
    // ExitPasswordOk = -1 when both boxes match the settings exactly.
    void CheckExitPassword();
    // The participant may leave: the last Exit Application matched, and no
    // Cancel came after it.
    bool confirmed() const { return confirmed_; }

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    // Activate: focus, fill in the settings, Exit Application.
    void Activate();
    // The dialog became the active window (or was shown).
    void BecameActive();
    void EmptyBoxes();

    QLabel* userNameLabel_ = nullptr;
    QLineEdit* userNameBox_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLineEdit* passwordBox_ = nullptr;
    QPushButton* exitButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;

    ExperimentState& s_;
    Prompter& prompter_;
    std::function<void()> endRun_;
    bool confirmed_ = false;
    bool active_ = false;  // active since the last deactivation or showing
    bool inAction_ = false;
    bool activationPending_ = false;
};

// Shows the exit dialog modally and returns when it has closed (or when the
// program ended): true when the participant may leave.
bool ShowExitLock(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent);

}  // namespace wendrick
