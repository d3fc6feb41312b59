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

// The exit dialog. Whenever it becomes the active window it fills in the
// configured user name and password and performs Exit Application, so the
// lock opens by itself; typing, the messages and Cancel remain for when that
// does not end the program.
class ExitLockDialog : public QDialog {
    Q_OBJECT
public:
    ExitLockDialog(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent = nullptr);

    QLabel* Label1 = nullptr;
    QLineEdit* txtUsername = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtPassword = nullptr;
    QPushButton* Command1 = nullptr;  // "Exit Application"
    QPushButton* Command2 = nullptr;  // "Cancel"

    // The Click of Command1: check the two boxes; on a match the exit is
    // confirmed and the run ends through EndRun. The dialog stays open.
    void ExitApplication();
    // The Click of Command2: the exit is not confirmed; the dialog closes.
    void Cancel();
    // ExitPasswordOk = -1 when both boxes match the settings exactly.
    void CheckExitPassword();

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

    ExperimentState& s_;
    Prompter& prompter_;
    std::function<void()> endRun_;
    bool active_ = false;  // active since the last deactivation or showing
    bool inAction_ = false;
    bool activationPending_ = false;
};

// Shows the exit dialog modally and returns when it has closed (or when the
// program ended). ExitConfirmed tells whether the participant may leave.
void ShowExitLock(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent);

}  // namespace wendrick
