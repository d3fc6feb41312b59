// frmLogin: the login screen. wendrick4 shows only the welcome text and waits
// for a model client; wendrick3 also takes a login name at the keyboard.
#pragma once

#include <QDialog>
#include <string>
#include <string_view>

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

    // The login name in the name box, as the bytes the run keeps: those of
    // the name setName() put there while the box still shows it, else the
    // text typed into the box, in UTF-8.
    std::string name() const;
    // Puts a name into the name box (a model client's login does so): its
    // bytes are kept as they came and shown as NameText() reads them.
    void setName(std::string_view name);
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
    // The last name setName() put into the box, and the text it showed.
    std::string givenName_;
    QString givenText_;
};

}  // namespace wendrick
