#include "screens/Questionnaire.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <cstdio>

#include "core/NumberText.h"
#include "qtsupport/Toolkit.h"

namespace wendrick {

namespace {

// Design units (1/1440 inch) to pixels at 96 dots per inch.
constexpr int px(int designUnits) { return designUnits / 15; }

int& OpenWindows() {
    static int count = 0;
    return count;
}

const char* const kTitle = "Questionnaire";
const char* const kStatus = "Recording Questionnaire";

QFont FontOf(double points, bool bold) {
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

}  // namespace

std::string QuestionOneText(const ExperimentState& s) {
    // The goal band in gallons (the goal is held in drawing units).
    const double goal = s.UnitScale != 0 ? (1.0 / s.UnitScale) * s.GoalAmount : s.GoalAmount;
    const double lower = goal - s.GoalLowerBound;
    const double upper = goal + s.GoalUpperBound;
    return "How difficult was the present task of keeping the water level in the tank between " + FormatGeneral(lower) +
           " Gallons and " + FormatGeneral(upper) +
           " Gallons? (Please rate on a 1 to 10 scale with 10 as most difficult and 1 as least difficult and provide "
           "any extra information on reasons for your rating)";
}

QuestionnaireWindow::QuestionnaireWindow(ExperimentState& s, Prompter& prompter, std::string databasePath,
                                         ResultsDatabase::Hooks hooks, QWidget* parent)
    : QDialog(parent), s_(s), prompter_(prompter), databasePath_(std::move(databasePath)), hooks_(std::move(hooks)) {
    ++OpenWindows();
    setObjectName(QStringLiteral("Tasks1"));
    setWindowTitle(QStringLiteral("Department Store Task Questionnaire"));
    // Fixed single border; no minimise, maximise or close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(px(15870), px(10290));
    setFont(FontOf(9.75, false));

    auto label = [this](const char* name, const QString& text, double points, bool bold, int l, int t, int w, int h) {
        auto* lbl = new QLabel(text, this);
        lbl->setObjectName(QString::fromLatin1(name));
        lbl->setFont(FontOf(points, bold));
        lbl->setGeometry(px(l), px(t), px(w), px(h));
        lbl->setWordWrap(true);
        lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return lbl;
    };
    auto textBox = [this](const char* name, int l, int t, int w, int h) {
        auto* box = new QPlainTextEdit(this);
        box->setObjectName(QString::fromLatin1(name));
        box->setFont(FontOf(12, false));
        box->setGeometry(px(l), px(t), px(w), px(h));
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box->setTabChangesFocus(true);
        return box;
    };

    Label1 = label("Label1", QStringLiteral("Question 1"), 12, true, 480, 120, 1335, 495);
    Label2 = label("Label2", QString(), 9.75, true, 480, 720, 15015, 735);
    Label4 = label("Label4", QStringLiteral("Difficulty Rating"), 9.75, false, 480, 1560, 1575, 495);
    Combo1 = new QComboBox(this);
    Combo1->setObjectName(QStringLiteral("Combo1(0)"));
    Combo1->setEditable(true);
    Combo1->setInsertPolicy(QComboBox::NoInsert);
    Combo1->setCompleter(nullptr);
    Combo1->setGeometry(px(2280), px(1560), px(1095), px(315));
    Label3 = label("Label3", QStringLiteral("Resons for your rating (Write in space below):"), 9.75, false, 480, 2160,
                   4335, 255);
    Text1 = textBox("Text1", 360, 2520, 15135, 855);
    Label6 = label("Label6", QStringLiteral("Question 2"), 12, true, 360, 3600, 1335, 495);
    Label5 = label("Label5",
                   QStringLiteral("What strategy did you follow to keep the number of people in the store as close to "
                                  "the goal as possible? (Try to answer the question even if your strategy did not "
                                  "work for you in the experiment). "),
                   9.75, true, 360, 4200, 15015, 615);
    Text2 = textBox("Text2", 360, 4920, 15135, 1335);
    Label7 = label("Label7", QStringLiteral("Question 3"), 12, true, 360, 6480, 1335, 495);
    Label8 = label("Label8",
                   QStringLiteral("Did you change your strategy at any stage in the experiment? If you did so, can you "
                                  "specify what your changes to strategy were during the course of the experiment?"),
                   9.75, true, 360, 7080, 15015, 615);
    Text3 = textBox("Text3", 360, 7800, 15135, 1335);
    Command1 = new QPushButton(QStringLiteral("Submit"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setFont(FontOf(12, true));
    Command1->setGeometry(px(7680), px(9360), px(1695), px(615));
    Command1->setAutoDefault(false);

    // Load: the text of question 1 and the rating list.
    Label2->setText(QString::fromStdString(QuestionOneText(s_)));
    for (int i = 1; i <= 10; ++i) Combo1->addItem(QString::number(i));
    Combo1->setCurrentIndex(-1);
    Combo1->setEditText(QStringLiteral("Select"));

    connect(Combo1, &QComboBox::editTextChanged, this, &QuestionnaireWindow::RatingChosen);
    connect(Combo1, &QComboBox::activated, this, &QuestionnaireWindow::RatingChosen);
    connect(Command1, &QPushButton::clicked, this, &QuestionnaireWindow::Submit);

    // Centred on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

QuestionnaireWindow::~QuestionnaireWindow() { --OpenWindows(); }

bool QuestionnaireWindow::Showing() { return OpenWindows() > 0; }

void QuestionnaireWindow::RatingChosen() {
    // Once a rating is chosen, the typing goes on in the reasons box.
    if (Combo1->currentText() == QLatin1String("Select")) return;
    Text1->setEnabled(true);
    Text1->setFocus();
}

void QuestionnaireWindow::Submit() {
    // Events are handled while a locked database is retried: a second Submit
    // then must not write the rows again.
    if (submitting_) return;
    if (Combo1->currentText() == QLatin1String("Select")) {
        prompter_.tell("Please give rating in Question 1", kTitle);
        return;
    }
    if (Text2->toPlainText().isEmpty()) {
        prompter_.tell("Please answer Question 2", kTitle);
        return;
    }
    if (Text3->toPlainText().isEmpty()) {
        prompter_.tell("Please answer Question 3", kTitle);
        return;
    }
    submitting_ = true;
    QPointer<QuestionnaireWindow> self(this);
    for (std::int16_t i = 0; i < 3; ++i) {
        recordAnswersForQuestions(i);
        if (!self) return;  // the window went away while events were handled
    }
    submitting_ = false;
    done(QDialog::Accepted);
}

void QuestionnaireWindow::recordAnswersForQuestions(std::int16_t questionIndex) {
    QString answer;
    switch (questionIndex) {
        case 0:
            answer = Combo1->currentText() + QStringLiteral(", ") + Text1->toPlainText();
            break;
        case 1:
            answer = Text2->toPlainText();
            break;
        default:
            answer = Text3->toPlainText();
            break;
    }
    ResultsDatabase db(s_, databasePath_, prompter_, hooks_);
    // A row that cannot be stored is reported by WriteRow; the next question goes on.
    db.WriteRow("datQuestionnaire", kStatus,
                {{"Subject", s_.SubjectId},
                 {"Version", s_.Version},
                 {"QuestionNumber", static_cast<std::int64_t>(questionIndex + 1)},
                 {"QuestionAnswer", answer.toStdString()}});
}

// The window closes through a successful Submit only.
void QuestionnaireWindow::closeEvent(QCloseEvent* e) { e->ignore(); }
void QuestionnaireWindow::reject() {}

void RunQuestionnaire(ExperimentState& s, Prompter& prompter, const std::string& databasePath,
                      std::function<void()> endRun) {
    if (QuestionnaireWindow::Showing()) return;
    if (IsHeadless()) {
        std::fprintf(stderr, "No display: the questionnaire cannot be answered and is skipped.\n");
        std::fflush(stderr);
        return;
    }
    ResultsDatabase::Hooks hooks;
    hooks.endRun = std::move(endRun);
    hooks.processEvents = [] { QCoreApplication::processEvents(); };
    QPointer<QuestionnaireWindow> window = new QuestionnaireWindow(s, prompter, databasePath, std::move(hooks));
    window->exec();
    delete window.data();
}

}  // namespace wendrick
