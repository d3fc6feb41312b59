#include "screens/DemographicsScreen.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include "core/NumberText.h"
#include "qtsupport/DesignUnits.h"
#include "qtsupport/ScreenFont.h"
#include "qtsupport/Toolkit.h"
#include "screens/EnterPressesButtons.h"
#include "screens/TypedEntryOnly.h"

namespace wendrick {

using namespace ui::demographics;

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

DemographicsScreen::DemographicsScreen(ExperimentState& s, Record record, LoginScreen* owner)
    : QDialog(owner), s_(s), record_(std::move(record)), owner_(owner) {
    setObjectName(QLatin1String(kForm));
    // No control menu; fixed in size and place.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(ScreenFont(kArial, 12, false));

    // Age and gender at the top, the major box below them, Begin and Cancel
    // side by side at the bottom.
    ageLabel_ = new QLabel(QStringLiteral("Age:"), this);
    ageLabel_->setObjectName(QLatin1String(kAgeLabel));
    ageLabel_->setGeometry(DesignRect(360, 480, 600, 375));
    ageBox_ = new QLineEdit(this);
    ageBox_->setObjectName(QLatin1String(kAgeBox));
    ageBox_->setGeometry(DesignRect(1020, 480, 735, 375));
    ageBox_->setMaxLength(2);
    ageBox_->installEventFilter(this);
    AcceptTypedKeysOnly(ageBox_);

    genderFrame_ = new QGroupBox(QStringLiteral("Gender"), this);
    genderFrame_->setObjectName(QLatin1String(kGenderFrame));
    genderFrame_->setGeometry(DesignRect(2160, 180, 3000, 915));
    femaleOption_ = new QRadioButton(QStringLiteral("Female"), genderFrame_);
    femaleOption_->setObjectName(QLatin1String(kFemaleOption));
    femaleOption_->setGeometry(DesignRect(150, 360, 1350, 375));
    maleOption_ = new QRadioButton(QStringLiteral("Male"), genderFrame_);
    maleOption_->setObjectName(QLatin1String(kMaleOption));
    maleOption_->setGeometry(DesignRect(1650, 360, 1200, 375));

    majorBox_ = new QComboBox(this);
    majorBox_->setObjectName(QLatin1String(kMajorBox));
    majorBox_->setEditable(true);
    majorBox_->setInsertPolicy(QComboBox::NoInsert);
    majorBox_->setCompleter(nullptr);  // what is typed stays as typed
    majorBox_->setGeometry(DesignRect(360, 1380, 4800, 405));
    majorBox_->installEventFilter(this);
    majorBox_->lineEdit()->installEventFilter(this);

    beginButton_ = new QPushButton(QStringLiteral("Begin"), this);
    beginButton_->setObjectName(QLatin1String(kBeginButton));
    beginButton_->setFont(ScreenFont(kArial, 12, true));
    beginButton_->setGeometry(DesignRect(840, 2160, 1695, 495));
    beginButton_->setAutoDefault(false);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QLatin1String(kCancelButton));
    cancelButton_->setGeometry(DesignRect(2985, 2160, 1695, 495));
    cancelButton_->setAutoDefault(false);
    EnterPressesButtons({beginButton_, cancelButton_});
    setFixedSize(DesignToPixel(5520), DesignToPixel(2955));

    // Load: the major box shows its prompt above its list; the three answers
    // and Cleared start at 0 after that text was set, so it does not count.
    majorBox_->addItems(MajorList());
    majorBox_->setCurrentIndex(-1);
    majorBox_->setEditText(QLatin1String(kMajorPrompt));
    setWindowTitle(QStringLiteral("Subject Info: ") + NameText(s_.SubjectId));
    Answered[0] = Answered[1] = Answered[2] = kFalse;
    Cleared = kFalse;
    UpdateBeginButton();

    connect(ageBox_, &QLineEdit::textChanged, this, [this](const QString& t) {
        Answered[0] = t.trimmed().isEmpty() ? kFalse : kTrue;
        UpdateBeginButton();
    });
    for (QRadioButton* opt : {maleOption_, femaleOption_}) {
        connect(opt, &QRadioButton::clicked, this, [this] {
            Answered[1] = kTrue;
            UpdateBeginButton();
        });
    }
    connect(majorBox_, &QComboBox::editTextChanged, this, &DemographicsScreen::MajorChanged);
    connect(majorBox_, &QComboBox::activated, this, [this] {
        majorPromptShown_ = false;
        MajorChanged();
    });
    connect(majorBox_->lineEdit(), &QLineEdit::textEdited, this, [this] { majorPromptShown_ = false; });
    connect(beginButton_, &QPushButton::clicked, this, &DemographicsScreen::Begin);
    connect(cancelButton_, &QPushButton::clicked, this, &DemographicsScreen::Cancel);
}

DemographicsScreen::~DemographicsScreen() {
    // The boxes outlive this part of the screen: their events and signals no
    // longer come here.
    for (QObject* o : {static_cast<QObject*>(ageBox_), static_cast<QObject*>(majorBox_),
                       static_cast<QObject*>(majorBox_->lineEdit())}) {
        o->removeEventFilter(this);
        o->disconnect(this);
    }
}

void DemographicsScreen::MajorChanged() {
    Answered[2] = majorBox_->currentText().trimmed().isEmpty() ? kFalse : kTrue;
    UpdateBeginButton();
}

void DemographicsScreen::UpdateBeginButton() {
    beginButton_->setEnabled(Answered[0] != kFalse && Answered[1] != kFalse && Answered[2] != kFalse);
}

bool DemographicsScreen::eventFilter(QObject* watched, QEvent* e) {
    if (watched == ageBox_ && e->type() == QEvent::KeyPress) return FilterAgeKey(static_cast<QKeyEvent*>(e));
    if (majorBox_ && (watched == majorBox_ || watched == majorBox_->lineEdit())) return FilterMajorEvent(e);
    return QDialog::eventFilter(watched, e);
}

bool DemographicsScreen::FilterAgeKey(QKeyEvent* k) {
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        // Refused as a character; with Begin enabled it runs the Begin action.
        if (beginButton_->isEnabled()) Begin();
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
        if (ageBox_->text().isEmpty() && c == QLatin1Char('0')) return true;
        if (ageBox_->text() == QLatin1String("0")) ageBox_->clear();
        return false;
    }
    return true;  // every other character is refused
}

bool DemographicsScreen::FilterMajorEvent(QEvent* e) {
    if (!majorPromptShown_) return false;
    QLineEdit* edit = majorBox_->lineEdit();
    switch (e->type()) {
        case QEvent::FocusIn:
        case QEvent::MouseButtonRelease:
            // A click places the caret after the press: select once it is done.
            QMetaObject::invokeMethod(
                edit,
                [this, edit] {
                    if (majorPromptShown_) edit->selectAll();
                },
                Qt::QueuedConnection);
            return false;
        case QEvent::KeyPress: {
            // Whatever edits the box first takes the prompt away, wherever the caret is.
            auto* k = static_cast<QKeyEvent*>(e);
            const bool edits =
                !k->text().isEmpty() || k->key() == Qt::Key_Backspace || k->key() == Qt::Key_Delete || IsPasteKey(k);
            if (edits && edit->text() == QLatin1String(kMajorPrompt)) edit->selectAll();
            return false;
        }
        case QEvent::MouseButtonPress:
            // The middle button pastes at the pointer: into an emptied box.
            if (static_cast<QMouseEvent*>(e)->button() == Qt::MiddleButton &&
                edit->text() == QLatin1String(kMajorPrompt))
                edit->clear();
            return false;
        default:
            return false;
    }
}

DemographicAnswers DemographicsScreen::Answers() const {
    DemographicAnswers a;
    a.subject = s_.SubjectId;
    // The Version column takes the login screen's version box, which is always empty.
    a.version = owner_ ? owner_->versionText().toStdString() : std::string();
    a.condition = s_.Condition;
    a.major = majorBox_->currentText().toStdString();
    a.gender = maleOption_->isChecked() ? "Male" : "Female";
    a.age = ReadLeadingNumber(ageBox_->text().toStdString());
    const QDateTime now = QDateTime::currentDateTime();
    a.date = now.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    a.time = now.time().toString(QStringLiteral("HH:mm:ss")).toStdString();
    return a;
}

bool DemographicsScreen::WriteDemographics() { return record_ && record_(Answers()); }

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

bool ShowDemographics(ExperimentState& s, DemographicsScreen::Record record, LoginScreen* owner) {
    QPointer<DemographicsScreen> screen = new DemographicsScreen(s, std::move(record), owner);
    screen->exec();
    if (!screen) return false;
    const bool cleared = screen->Cleared == kTrue;
    delete screen.data();
    return cleared;
}

}  // namespace wendrick
