// frmLogin: the login screen. wendrick4 shows only the welcome text and waits
// for a model client; wendrick3 also takes a login name at the keyboard.
#pragma once

#include <QDialog>

#include "core/Edition.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QComboBox;

namespace wendrick {

class LoginScreen : public QDialog {
    Q_OBJECT
public:
    explicit LoginScreen(Edition edition, QWidget* parent = nullptr);

    QLineEdit* txtName = nullptr;
    QPushButton* cmdStart = nullptr;
    QPushButton* cmdQuit = nullptr;
    QLabel* lblWelcome = nullptr;
    QLabel* lblLogin = nullptr;
    QLabel* lblVersion = nullptr;
    QComboBox* cboVersion = nullptr;

signals:
    void startClicked();
    void quitClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;
};

}  // namespace wendrick
