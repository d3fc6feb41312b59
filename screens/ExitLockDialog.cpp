#include "screens/ExitLockDialog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace wendrick {

namespace {
// Design units (1/1440 inch) to pixels at 96 dots per inch.
constexpr int px(int designUnits) { return designUnits / 15; }

QFont DialogFont(bool bold) {
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(12);
    f.setBold(bold);
    return f;
}
}  // namespace

ExitLockDialog::ExitLockDialog(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent)
    : QDialog(parent), s_(s), prompter_(prompter), endRun_(std::move(endRun)) {
    setObjectName(QStringLiteral("frmPasswordAuth"));
    setWindowTitle(QStringLiteral("Authentication"));
    // No control menu: no close box, no minimise or maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(px(4680), px(3090));
    setFont(DialogFont(false));

    Label1 = new QLabel(QStringLiteral("Username"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(DialogFont(true));
    Label1->setGeometry(px(240), px(600), px(1815), px(375));
    txtUsername = new QLineEdit(this);
    txtUsername->setObjectName(QStringLiteral("txtUsername"));
    txtUsername->setGeometry(px(2280), px(600), px(1935), px(495));
    Label2 = new QLabel(QStringLiteral("Password"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(DialogFont(true));
    Label2->setGeometry(px(240), px(1560), px(1815), px(375));
    txtPassword = new QLineEdit(this);
    txtPassword->setObjectName(QStringLiteral("txtPassword"));
    txtPassword->setGeometry(px(2280), px(1560), px(1935), px(495));
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
    Command1 = new QPushButton(QStringLiteral("Exit Application"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setFont(DialogFont(true));
    Command1->setGeometry(px(240), px(2400), px(2175), px(495));
    Command1->setDefault(true);
    Command2 = new QPushButton(QStringLiteral("Cancel"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    Command2->setFont(DialogFont(true));
    Command2->setGeometry(px(2640), px(2400), px(1575), px(495));
    Command2->setAutoDefault(false);
    connect(Command1, &QPushButton::clicked, this, &ExitLockDialog::ExitApplication);
    connect(Command2, &QPushButton::clicked, this, &ExitLockDialog::Cancel);

    // Load.
    EmptyBoxes();
}

void ExitLockDialog::EmptyBoxes() {
    txtUsername->clear();
    txtPassword->clear();
    txtUsername->setVisible(true);
    txtPassword->setVisible(true);
}

void ExitLockDialog::CheckExitPassword() {
    const bool ok =
        txtUsername->text().toStdString() == s_.ExitUserName && txtPassword->text().toStdString() == s_.ExitPassword;
    s_.ExitPasswordOk = ok ? kTrue : kFalse;
}

void ExitLockDialog::ExitApplication() {
    QPointer<ExitLockDialog> self(this);
    inAction_ = true;
    auto done = [&self] {
        if (self) self->inAction_ = false;
    };
    const bool noName = txtUsername->text().isEmpty();
    const bool noPassword = txtPassword->text().isEmpty();
    if (noName) {
        prompter_.tell("Please enter Username");
    } else if (noPassword) {
        prompter_.tell("Please enter Password");
    }
    if (!self) return;
    if (noName || noPassword) {
        done();
        return;
    }
    CheckExitPassword();
    if (s_.ExitPasswordOk == kTrue) {
        s_.ExitAuthorized = kTrue;
        s_.ExitConfirmed = kTrue;
        // Without a model client this ends the program; with one it returns
        // and the dialog stays open.
        if (endRun_) endRun_();
        done();
        return;
    }
    prompter_.ask("Username or Password is incorrect. Please try again", "Password Incorrect", Buttons::Ok,
                  Icon::Warning);
    if (!self) return;
    EmptyBoxes();
    txtUsername->setFocus();
    done();
}

void ExitLockDialog::Cancel() {
    s_.ExitConfirmed = kFalse;
    done(QDialog::Rejected);
}

void ExitLockDialog::Activate() {
    if (inAction_) {
        // Activated again while its own message box closes: the filling in
        // and confirming follow once the running action is over.
        if (!activationPending_) {
            activationPending_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    activationPending_ = false;
                    if (isVisible()) Activate();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    txtUsername->setFocus();
    txtUsername->setText(QString::fromStdString(s_.ExitUserName));
    txtPassword->setText(QString::fromStdString(s_.ExitPassword));
    // Without configured credentials there is nothing to confirm with: the
    // boxes stay for typing, rather than a message at every activation.
    if (s_.ExitUserName.empty() || s_.ExitPassword.empty()) return;
    ExitApplication();
}

void ExitLockDialog::BecameActive() {
    // An activation that reaches a dialog already closed again is stale; one
    // that follows the showing without a deactivation between is the same
    // activation seen twice.
    if (!isVisible() || active_) return;
    active_ = true;
    Activate();
}

bool ExitLockDialog::event(QEvent* e) {
    const bool handled = QDialog::event(e);
    if (e->type() == QEvent::WindowActivate)
        BecameActive();
    else if (e->type() == QEvent::WindowDeactivate)
        active_ = false;
    return handled;
}

void ExitLockDialog::showEvent(QShowEvent* e) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    active_ = false;
    QDialog::showEvent(e);
    // The window system may activate the dialog late (after a window
    // manager's round trip) or never (offscreen, X without a window
    // manager): being shown counts as becoming active.
    QMetaObject::invokeMethod(
        this, [this] { BecameActive(); }, Qt::QueuedConnection);
}

void ExitLockDialog::closeEvent(QCloseEvent* e) {
    // Without a control menu the participant leaves only through the two
    // buttons; a close from the program itself is let through.
    if (e->spontaneous()) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

void ExitLockDialog::keyPressEvent(QKeyEvent* e) {
    // Escape does not dismiss the lock.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void ShowExitLock(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent) {
    QPointer<ExitLockDialog> dialog = new ExitLockDialog(s, prompter, std::move(endRun), parent);
    dialog->exec();
    // The dialog is gone already when its parent was unloaded meanwhile.
    delete dialog.data();
}

}  // namespace wendrick
