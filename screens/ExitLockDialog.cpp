#include "screens/ExitLockDialog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include "qtsupport/DesignUnits.h"
#include "qtsupport/ScreenFont.h"
#include "screens/EnterPressesButtons.h"

namespace wendrick {

using namespace ui::exitlock;

namespace {
QFont DialogFont(bool bold) { return ScreenFont(kMsSansSerif, 12, bold); }
}  // namespace

ExitLockDialog::ExitLockDialog(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent)
    : QDialog(parent), s_(s), prompter_(prompter), endRun_(std::move(endRun)) {
    setObjectName(QLatin1String(kForm));
    setWindowTitle(QStringLiteral("Authentication"));
    // No control menu: no close box, no minimise or maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(DesignToPixel(4680), DesignToPixel(3090));
    setFont(DialogFont(false));

    userNameLabel_ = new QLabel(QStringLiteral("Username"), this);
    userNameLabel_->setObjectName(QLatin1String(kUserNameLabel));
    userNameLabel_->setFont(DialogFont(true));
    userNameLabel_->setGeometry(DesignRect(240, 600, 1815, 375));
    userNameBox_ = new QLineEdit(this);
    userNameBox_->setObjectName(QLatin1String(kUserNameBox));
    userNameBox_->setGeometry(DesignRect(2280, 600, 1935, 495));
    passwordLabel_ = new QLabel(QStringLiteral("Password"), this);
    passwordLabel_->setObjectName(QLatin1String(kPasswordLabel));
    passwordLabel_->setFont(DialogFont(true));
    passwordLabel_->setGeometry(DesignRect(240, 1560, 1815, 375));
    passwordBox_ = new QLineEdit(this);
    passwordBox_->setObjectName(QLatin1String(kPasswordBox));
    passwordBox_->setGeometry(DesignRect(2280, 1560, 1935, 495));
    passwordBox_->setEchoMode(QLineEdit::Password);
    passwordBox_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // "*"
    exitButton_ = new QPushButton(QStringLiteral("Exit Application"), this);
    exitButton_->setObjectName(QLatin1String(kExitButton));
    exitButton_->setFont(DialogFont(true));
    exitButton_->setGeometry(DesignRect(240, 2400, 2175, 495));
    exitButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QLatin1String(kCancelButton));
    cancelButton_->setFont(DialogFont(true));
    cancelButton_->setGeometry(DesignRect(2640, 2400, 1575, 495));
    cancelButton_->setAutoDefault(false);
    EnterPressesButtons({exitButton_, cancelButton_});
    connect(exitButton_, &QPushButton::clicked, this, &ExitLockDialog::ExitApplication);
    connect(cancelButton_, &QPushButton::clicked, this, &ExitLockDialog::Cancel);

    // Load: both boxes empty and shown.
    EmptyBoxes();
}

void ExitLockDialog::EmptyBoxes() {
    userNameBox_->clear();
    passwordBox_->clear();
    userNameBox_->setVisible(true);
    passwordBox_->setVisible(true);
}

void ExitLockDialog::CheckExitPassword() {
    const bool ok =
        userNameBox_->text().toStdString() == s_.ExitUserName && passwordBox_->text().toStdString() == s_.ExitPassword;
    s_.ExitPasswordOk = ok ? kTrue : kFalse;
}

void ExitLockDialog::ExitApplication() {
    QPointer<ExitLockDialog> self(this);
    inAction_ = true;
    auto done = [&self] {
        if (self) self->inAction_ = false;
    };
    const bool noName = userNameBox_->text().isEmpty();
    const bool noPassword = passwordBox_->text().isEmpty();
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
        confirmed_ = true;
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
    userNameBox_->setFocus();
    done();
}

void ExitLockDialog::Cancel() {
    confirmed_ = false;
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
    userNameBox_->setFocus();
    userNameBox_->setText(QString::fromStdString(s_.ExitUserName));
    passwordBox_->setText(QString::fromStdString(s_.ExitPassword));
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

bool ShowExitLock(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent) {
    QPointer<ExitLockDialog> dialog = new ExitLockDialog(s, prompter, std::move(endRun), parent);
    dialog->exec();
    // The dialog is gone already when its parent was unloaded meanwhile.
    const bool confirmed = dialog && dialog->confirmed();
    delete dialog.data();
    return confirmed;
}

}  // namespace wendrick
