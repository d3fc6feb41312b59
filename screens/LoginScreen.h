// frmLogin: the login screen. wendrick4 shows only the welcome text and waits
// for a model client; wendrick3 also takes a login name at the keyboard.
#pragma once

#include <QDialog>

#include "core/Edition.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wendrick {

// The given names of the screen and its controls, as their objectNames.
namespace ui::login {
inline constexpr char kForm[] = "frmLogin";
inline constexpr char kWelcome[] = "lblWelcome";
inline constexpr char kNameLabel[] = "lblLogin";
inline constexpr char kNameBox[] = "txtName";
inline constexpr char kStartButton[] = "cmdStart";
inline constexpr char kQuitButton[] = "cmdQuit";
inline constexpr char kVersionLabel[] = "lblVersion";
inline constexpr char kVersionBox[] = "cboVersion";
}  // namespace ui::login

class LoginScreen : public QDialog {
    Q_OBJECT
public:
    explicit LoginScreen(Edition edition, QWidget* parent = nullptr);

    // The login name as it stands in the name box.
    QString name() const;
    // Puts a name into the name box (a model client's login does so).
    void setName(const QString& name);
    // Selects the whole name; with `focus` the keyboard goes to the name box.
    void selectName(bool focus);
    // The text of the (always hidden, always empty) version box.
    QString versionText() const;

signals:
    void startClicked();
    void quitClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    QLabel* welcomeLabel_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLineEdit* nameBox_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QComboBox* versionBox_ = nullptr;
};

}  // namespace wendrick
