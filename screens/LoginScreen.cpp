/*
 * Builds the login dialog and reports the participant's wishes as the signals startClicked and
 * quitClicked, leaving what follows to whoever connects to them. A name reaches the box by typing
 * or through setName(), and either way the text change decides whether Start is enabled. Enter in
 * the name box takes the same route as Start, while name() hands back the result. The dialog does
 * not close itself on either signal.
 */
#include "screens/LoginScreen.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "qtsupport/DesignUnits.h"
#include "qtsupport/ScreenFont.h"
#include "qtsupport/Toolkit.h"
#include "screens/EnterPressesButtons.h"

namespace wendrick {

using namespace ui::login;

LoginScreen::LoginScreen(Edition edition, QWidget* parent) : QDialog(parent) {
    setObjectName(QLatin1String(kForm));
    setWindowTitle(QStringLiteral("Welcome"));
    // Fixed single border, no control menu, no minimise or maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ScreenFont(kMsSansSerif, 12, false));
    const QFont bold = ScreenFont(kMsSansSerif, 12, true);

    welcomeLabel_ = new QLabel(this);
    welcomeLabel_->setObjectName(QLatin1String(kWelcome));
    welcomeLabel_->setText(
        QStringLiteral("Welcome To Wendrick\n(Please Start Your Socket Client And Send the Login String)"));
    welcomeLabel_->setAlignment(Qt::AlignCenter);
    welcomeLabel_->setFont(bold);
    welcomeLabel_->setGeometry(DesignRect(240, 360, 8415, 615));

    nameLabel_ = new QLabel(QStringLiteral("Login: "), this);
    nameLabel_->setObjectName(QLatin1String(kNameLabel));
    nameLabel_->setGeometry(DesignRect(1320, 360, 735, 375));
    nameBox_ = new QLineEdit(this);
    nameBox_->setObjectName(QLatin1String(kNameBox));
    nameBox_->setGeometry(DesignRect(2280, 360, 2895, 375));
    nameBox_->installEventFilter(this);
    startButton_ = new QPushButton(QStringLiteral("Start"), this);
    startButton_->setObjectName(QLatin1String(kStartButton));
    startButton_->setFont(bold);
    startButton_->setGeometry(DesignRect(1200, 960, 1815, 495));
    startButton_->setEnabled(false);
    startButton_->setAutoDefault(false);
    quitButton_ = new QPushButton(QStringLiteral("Quit"), this);
    quitButton_->setObjectName(QLatin1String(kQuitButton));
    quitButton_->setGeometry(DesignRect(3360, 960, 1815, 495));
    quitButton_->setAutoDefault(false);
    versionLabel_ = new QLabel(QStringLiteral("Version:"), this);
    versionLabel_->setObjectName(QLatin1String(kVersionLabel));
    versionLabel_->hide();
    versionBox_ = new QComboBox(this);
    versionBox_->setObjectName(QLatin1String(kVersionBox));
    versionBox_->hide();
    EnterPressesButtons({startButton_, quitButton_});

    // Both editions build every control and differ only in what is shown and in the window size,
    // so name() and setName() work on the hidden box as well. The welcome text and the name row
    // overlap, so one of them must be hidden.
    if (edition == Edition::Wendrick4) {
        nameLabel_->hide();
        nameBox_->hide();
        startButton_->hide();
        quitButton_->hide();
        setFixedSize(DesignToPixel(9060), DesignToPixel(2085));
    } else {
        welcomeLabel_->hide();
        setFixedSize(DesignToPixel(6375), DesignToPixel(1725));
    }

    // Start is enabled exactly when the name, without blanks around it, is not empty.
    connect(nameBox_, &QLineEdit::textChanged, this,
            [this](const QString& t) { startButton_->setEnabled(!t.trimmed().isEmpty()); });
    connect(startButton_, &QPushButton::clicked, this, &LoginScreen::startClicked);
    connect(quitButton_, &QPushButton::clicked, this, &LoginScreen::quitClicked);
}

// Blanks around the name are kept: " Ann " enables Start and is returned with its spaces. Once the
// text differs from what setName() showed, the typed text counts; restoring it exactly brings the
// given bytes back.
std::string LoginScreen::name() const {
    const QString text = nameBox_->text();
    if (!givenText_.isNull() && text == givenText_) return givenName_;
    return text.toStdString();
}

void LoginScreen::setName(std::string_view name) {
    givenName_.assign(name);
    // Both given members are set before the box changes, because setText() emits textChanged at
    // once and a slot calling name() must find the new pair.
    givenText_ = NameText(name);
    nameBox_->setText(givenText_);
}

void LoginScreen::selectName(bool focus) {
    nameBox_->selectAll();
    if (focus) nameBox_->setFocus();
}

QString LoginScreen::versionText() const { return versionBox_->currentText(); }

bool LoginScreen::eventFilter(QObject* watched, QEvent* e) {
    if (watched == nameBox_ && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // Enter while Start is enabled performs Start; otherwise it does nothing.
            if (startButton_->isEnabled()) emit startClicked();
            // Enter is consumed even while Start is disabled, so it does not go on to the dialog's
            // own key handling.
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// The screen has no close box; it closes through Start or Quit only.
void LoginScreen::closeEvent(QCloseEvent* e) { e->ignore(); }
// QDialog answers Escape with reject(), which would hide the screen; the empty body keeps it open.
void LoginScreen::reject() {}

}  // namespace wendrick
