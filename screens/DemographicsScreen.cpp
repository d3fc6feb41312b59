#include "screens/DemographicsScreen.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include "core/NumberText.h"

namespace wendrick {

namespace {
// Design units (1/1440 inch) to pixels at 96 dots per inch.
constexpr int px(int designUnits) { return designUnits / 15; }
}  // namespace

const QStringList& MajorList() {
    static const QStringList list = {QStringLiteral("Architecture"),
                                     QStringLiteral("Art"),
                                     QStringLiteral("Biological Sciences"),
                                     QStringLiteral("Business"),
                                     QStringLiteral("Chemical Engineering"),
                                     QStringLiteral("Chemistry"),
                                     QStringLiteral("Civil & Environmental Engineering"),
                                     QStringLiteral("Computer Science"),
                                     QStringLiteral("Design"),
                                     QStringLiteral("Drama"),
                                     QStringLiteral("Economics"),
                                     QStringLiteral("Electrical & Computer Engineering"),
                                     QStringLiteral("Engineering & Public Policy"),
                                     QStringLiteral("English"),
                                     QStringLiteral("History"),
                                     QStringLiteral("Industrial Management"),
                                     QStringLiteral("Materials Science & Engineering"),
                                     QStringLiteral("Mathematical Sciences"),
                                     QStringLiteral("Mechanical Engineering"),
                                     QStringLiteral("Music"),
                                     QStringLiteral("Modern Languages"),
                                     QStringLiteral("Philosophy"),
                                     QStringLiteral("Physics"),
                                     QStringLiteral("Psychology"),
                                     QStringLiteral("Social & Decision Sciences"),
                                     QStringLiteral("Statistics"),
                                     QStringLiteral("Other")};
    return list;
}

DemographicsScreen::DemographicsScreen(ExperimentState& s, Prompter& prompter, std::string databasePath,
                                       ResultsDatabase::Hooks hooks, QWidget* owner)
    : QDialog(owner),
      s_(s),
      prompter_(prompter),
      databasePath_(std::move(databasePath)),
      hooks_(std::move(hooks)),
      owner_(owner) {
    setObjectName(QStringLiteral("frmNewSubject"));
    // No control menu; fixed in size and place.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(12);
    setFont(f);
    QFont bold = f;
    bold.setBold(true);

    // Age and gender at the top, the major box below them, Begin and Cancel
    // side by side at the bottom.
    tagAge = new QLabel(QStringLiteral("Age:"), this);
    tagAge->setObjectName(QStringLiteral("tagAge"));
    tagAge->setGeometry(px(360), px(480), px(600), px(375));
    txtAge = new QLineEdit(this);
    txtAge->setObjectName(QStringLiteral("txtAge"));
    txtAge->setGeometry(px(1020), px(480), px(735), px(375));
    txtAge->setMaxLength(2);
    txtAge->installEventFilter(this);

    fraGender = new QGroupBox(QStringLiteral("Gender"), this);
    fraGender->setObjectName(QStringLiteral("fraGender"));
    fraGender->setGeometry(px(2160), px(180), px(3000), px(915));
    optFemale = new QRadioButton(QStringLiteral("Female"), fraGender);
    optFemale->setObjectName(QStringLiteral("optFemale"));
    optFemale->setGeometry(px(150), px(360), px(1350), px(375));
    optMale = new QRadioButton(QStringLiteral("Male"), fraGender);
    optMale->setObjectName(QStringLiteral("optMale"));
    optMale->setGeometry(px(1650), px(360), px(1200), px(375));

    cboMajor = new QComboBox(this);
    cboMajor->setObjectName(QStringLiteral("cboMajor"));
    cboMajor->setEditable(true);
    cboMajor->setInsertPolicy(QComboBox::NoInsert);
    cboMajor->setCompleter(nullptr);  // what is typed stays as typed
    cboMajor->setGeometry(px(360), px(1380), px(4800), px(405));

    btnBegin = new QPushButton(QStringLiteral("Begin"), this);
    btnBegin->setObjectName(QStringLiteral("btnBegin"));
    btnBegin->setFont(bold);
    btnBegin->setGeometry(px(840), px(2160), px(1695), px(495));
    btnBegin->setAutoDefault(false);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(px(2985), px(2160), px(1695), px(495));
    btnCancel->setAutoDefault(false);
    setFixedSize(px(5520), px(2955));

    // Load: the major box shows "Major" above its list; the three answers and
    // Cleared start at 0 after that text was set, so it does not count.
    cboMajor->addItems(MajorList());
    cboMajor->setCurrentIndex(-1);
    cboMajor->setEditText(QStringLiteral("Major"));
    setWindowTitle(QStringLiteral("Subject Info: ") + QString::fromStdString(s_.SubjectId));
    Answered[0] = Answered[1] = Answered[2] = kFalse;
    Cleared = kFalse;
    UpdateBeginButton();

    connect(txtAge, &QLineEdit::textChanged, this, [this](const QString& t) {
        Answered[0] = t.trimmed().isEmpty() ? kFalse : kTrue;
        UpdateBeginButton();
    });
    for (QRadioButton* opt : {optMale, optFemale}) {
        connect(opt, &QRadioButton::clicked, this, [this] {
            Answered[1] = kTrue;
            UpdateBeginButton();
        });
    }
    connect(cboMajor, &QComboBox::editTextChanged, this, &DemographicsScreen::MajorChanged);
    connect(cboMajor, &QComboBox::activated, this, &DemographicsScreen::MajorChanged);
    connect(btnBegin, &QPushButton::clicked, this, &DemographicsScreen::Begin);
    connect(btnCancel, &QPushButton::clicked, this, &DemographicsScreen::Cancel);
}

void DemographicsScreen::MajorChanged() {
    Answered[2] = cboMajor->currentText().trimmed().isEmpty() ? kFalse : kTrue;
    UpdateBeginButton();
}

void DemographicsScreen::UpdateBeginButton() {
    btnBegin->setEnabled(Answered[0] != kFalse && Answered[1] != kFalse && Answered[2] != kFalse);
}

bool DemographicsScreen::eventFilter(QObject* watched, QEvent* e) {
    if (watched != txtAge || e->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, e);
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        // Refused as a character; with Begin enabled it runs the Begin action.
        if (btnBegin->isEnabled()) Begin();
        return true;
    }
    // Editing and moving keys are no characters: they work as usual.
    if (k->key() == Qt::Key_Backspace || k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab ||
        k->key() == Qt::Key_Delete || k->text().isEmpty())
        return false;
    const QChar c = k->text().at(0);
    if (k->text().size() == 1 && c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
        // No leading 0: refused in an empty box; a box holding just "0" is
        // emptied before the digit goes in.
        if (txtAge->text().isEmpty() && c == QLatin1Char('0')) return true;
        if (txtAge->text() == QLatin1String("0")) txtAge->clear();
        return false;
    }
    return true;  // every other character is refused
}

bool DemographicsScreen::WriteDemographics() {
    // The Version column takes the login screen's version box, which is always empty.
    QString version;
    if (owner_) {
        if (auto* box = owner_->findChild<QComboBox*>(QStringLiteral("cboVersion"))) version = box->currentText();
    }
    const QDateTime now = QDateTime::currentDateTime();
    ResultsDatabase db(s_, databasePath_, prompter_, hooks_);
    return db.WriteRow("datSubject", "Recording demographics",
                       {{"Subject", s_.SubjectId},
                        {"Version", version.toStdString()},
                        {"Condition", s_.Condition},
                        {"Major", cboMajor->currentText().toStdString()},
                        {"Gender", std::string(optMale->isChecked() ? "Male" : "Female")},
                        {"Age", ReadLeadingNumber(txtAge->text().toStdString())},
                        {"Date", now.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString()},
                        {"Time", now.time().toString(QStringLiteral("HH:mm:ss")).toStdString()}});
}

void DemographicsScreen::Begin() {
    // Events are handled while a locked database is retried: a second Begin
    // then must not write a second row.
    if (writing_) return;
    writing_ = true;
    QPointer<DemographicsScreen> self(this);
    s_.Condition = "continuous";
    WriteDemographics();
    if (!self) return;  // the screen went away while events were handled
    writing_ = false;
    Cleared = kTrue;
    done(QDialog::Accepted);
}

void DemographicsScreen::Cancel() {
    if (writing_) return;
    Cleared = kFalse;
    done(QDialog::Rejected);
}

// No control menu: the screen closes through Begin or Cancel only.
void DemographicsScreen::closeEvent(QCloseEvent* e) { e->ignore(); }
void DemographicsScreen::reject() {}

bool ShowDemographics(ExperimentState& s, Prompter& prompter, const std::string& databasePath,
                      std::function<void()> endRun, QWidget* owner) {
    ResultsDatabase::Hooks hooks;
    hooks.endRun = std::move(endRun);
    hooks.processEvents = [] { QCoreApplication::processEvents(); };
    QPointer<DemographicsScreen> screen = new DemographicsScreen(s, prompter, databasePath, std::move(hooks), owner);
    screen->exec();
    if (!screen) return false;
    const bool cleared = screen->Cleared == kTrue;
    delete screen.data();
    return cleared;
}

}  // namespace wendrick
