#include "screens/LoginScreen.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace wendrick {

namespace {
// Design units (1/1440 inch) to pixels at 96 dots per inch.
constexpr int px(int designUnits) { return designUnits / 15; }
}  // namespace

LoginScreen::LoginScreen(Edition edition, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("Welcome"));
    // Fixed single border, no control menu, no minimise or maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    QFont f(QStringLiteral("Sans Serif"));
    f.setPointSize(12);
    setFont(f);
    QFont bold = f;
    bold.setBold(true);

    lblWelcome = new QLabel(this);
    lblWelcome->setObjectName(QStringLiteral("lblWelcome"));
    lblWelcome->setText(
        QStringLiteral("Welcome To Wendrick\n(Please Start Your Socket Client And Send the Login String)"));
    lblWelcome->setAlignment(Qt::AlignCenter);
    lblWelcome->setFont(bold);
    lblWelcome->setGeometry(px(240), px(360), px(8415), px(615));

    lblLogin = new QLabel(QStringLiteral("Login: "), this);
    lblLogin->setObjectName(QStringLiteral("lblLogin"));
    lblLogin->setGeometry(px(1320), px(360), px(735), px(375));
    txtName = new QLineEdit(this);
    txtName->setObjectName(QStringLiteral("txtName"));
    txtName->setGeometry(px(2280), px(360), px(2895), px(375));
    txtName->installEventFilter(this);
    cmdStart = new QPushButton(QStringLiteral("Start"), this);
    cmdStart->setObjectName(QStringLiteral("cmdStart"));
    cmdStart->setFont(bold);
    cmdStart->setGeometry(px(1200), px(960), px(1815), px(495));
    cmdStart->setEnabled(false);
    cmdStart->setAutoDefault(false);
    cmdQuit = new QPushButton(QStringLiteral("Quit"), this);
    cmdQuit->setObjectName(QStringLiteral("cmdQuit"));
    cmdQuit->setGeometry(px(3360), px(960), px(1815), px(495));
    cmdQuit->setAutoDefault(false);
    lblVersion = new QLabel(QStringLiteral("Version:"), this);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    lblVersion->hide();
    cboVersion = new QComboBox(this);
    cboVersion->setObjectName(QStringLiteral("cboVersion"));
    cboVersion->hide();

    if (edition == Edition::Wendrick4) {
        lblLogin->hide();
        txtName->hide();
        cmdStart->hide();
        cmdQuit->hide();
        setFixedSize(px(9060), px(2085));
    } else {
        lblWelcome->hide();
        setFixedSize(px(6375), px(1725));
    }

    // Start is enabled exactly when the name, without blanks around it, is not empty.
    connect(txtName, &QLineEdit::textChanged, this,
            [this](const QString& t) { cmdStart->setEnabled(!t.trimmed().isEmpty()); });
    connect(cmdStart, &QPushButton::clicked, this, &LoginScreen::startClicked);
    connect(cmdQuit, &QPushButton::clicked, this, &LoginScreen::quitClicked);
}

bool LoginScreen::eventFilter(QObject* watched, QEvent* e) {
    if (watched == txtName && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            // Enter while Start is enabled performs Start; otherwise it does nothing.
            if (cmdStart->isEnabled()) emit startClicked();
            return true;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// The screen has no close box; it closes through Start or Quit only.
void LoginScreen::closeEvent(QCloseEvent* e) { e->ignore(); }
void LoginScreen::reject() {}

}  // namespace wendrick
