#include "screens/Questionnaire.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWheelEvent>
#include <cstdio>

#include "core/NumberText.h"
#include "qtsupport/DesignUnits.h"
#include "qtsupport/ScreenFont.h"
#include "qtsupport/Toolkit.h"
#include "screens/EnterPressesButtons.h"

namespace wendrick {

using namespace ui::questionnaire;

namespace {

int& OpenWindows() {
    static int count = 0;
    return count;
}

const char* const kTitle = "Questionnaire";

QFont FontOf(double points, bool bold) { return ScreenFont(kMsSansSerif, points, bold); }

// The rating box. Up, Down and the wheel step through the list and report the
// entry as activated, just as a pick from the open list does; only a pick
// from the list counts as a choice, so this box tells the two apart.
class RatingBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    bool stepping() const { return stepping_; }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        stepping_ = true;
        QComboBox::keyPressEvent(e);
        stepping_ = false;
    }
    void wheelEvent(QWheelEvent* e) override {
        stepping_ = true;
        QComboBox::wheelEvent(e);
        stepping_ = false;
    }

private:
    bool stepping_ = false;
};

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

QuestionnaireWindow::QuestionnaireWindow(ExperimentState& s, Prompter& prompter, Record record, QWidget* parent)
    : QDialog(parent), s_(s), prompter_(prompter), record_(std::move(record)) {
    ++OpenWindows();
    setObjectName(QLatin1String(kForm));
    setWindowTitle(QStringLiteral("Department Store Task Questionnaire"));
    // Fixed single border; no minimise, maximise or close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(DesignToPixel(15870), DesignToPixel(10290));
    setFont(FontOf(9.75, false));

    auto label = [this](const char* name, const QString& text, double points, bool bold, int l, int t, int w, int h) {
        auto* lbl = new QLabel(text, this);
        lbl->setObjectName(QLatin1String(name));
        lbl->setFont(FontOf(points, bold));
        lbl->setGeometry(DesignRect(l, t, w, h));
        lbl->setWordWrap(true);
        lbl->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        return lbl;
    };
    auto textBox = [this](const char* name, int l, int t, int w, int h) {
        auto* box = new QPlainTextEdit(this);
        box->setObjectName(QLatin1String(name));
        box->setFont(FontOf(12, false));
        box->setGeometry(DesignRect(l, t, w, h));
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box->setTabChangesFocus(true);
        return box;
    };

    question1Title_ = label(kQuestion1Title, QStringLiteral("Question 1"), 12, true, 480, 120, 1335, 495);
    question1Text_ = label(kQuestion1Text, QString(), 9.75, true, 480, 720, 15015, 735);
    ratingCaption_ = label(kRatingCaption, QStringLiteral("Difficulty Rating"), 9.75, false, 480, 1560, 1575, 495);
    auto* rating = new RatingBox(this);
    ratingBox_ = rating;
    ratingBox_->setObjectName(QLatin1String(kRatingBox));
    ratingBox_->setEditable(true);
    ratingBox_->setInsertPolicy(QComboBox::NoInsert);
    ratingBox_->setCompleter(nullptr);
    ratingBox_->setGeometry(DesignRect(2280, 1560, 1095, 315));
    ratingBox_->installEventFilter(this);
    ratingBox_->lineEdit()->installEventFilter(this);
    reasonsCaption_ = label(kReasonsCaption, QStringLiteral("Resons for your rating (Write in space below):"), 9.75,
                            false, 480, 2160, 4335, 255);
    reasonsBox_ = textBox(kReasonsBox, 360, 2520, 15135, 855);
    question2Title_ = label(kQuestion2Title, QStringLiteral("Question 2"), 12, true, 360, 3600, 1335, 495);
    question2Text_ =
        label(kQuestion2Text,
              QStringLiteral("What strategy did you follow to keep the number of people in the store as close to "
                             "the goal as possible? (Try to answer the question even if your strategy did not "
                             "work for you in the experiment). "),
              9.75, true, 360, 4200, 15015, 615);
    strategyBox_ = textBox(kStrategyBox, 360, 4920, 15135, 1335);
    question3Title_ = label(kQuestion3Title, QStringLiteral("Question 3"), 12, true, 360, 6480, 1335, 495);
    question3Text_ =
        label(kQuestion3Text,
              QStringLiteral("Did you change your strategy at any stage in the experiment? If you did so, can you "
                             "specify what your changes to strategy were during the course of the experiment?"),
              9.75, true, 360, 7080, 15015, 615);
    strategyChangeBox_ = textBox(kStrategyChangeBox, 360, 7800, 15135, 1335);
    submitButton_ = new QPushButton(QStringLiteral("Submit"), this);
    submitButton_->setObjectName(QLatin1String(kSubmitButton));
    submitButton_->setFont(FontOf(12, true));
    submitButton_->setGeometry(DesignRect(7680, 9360, 1695, 615));
    submitButton_->setAutoDefault(false);
    EnterPressesButtons({submitButton_});

    // Load: the text of question 1 and the rating list.
    question1Text_->setText(QString::fromStdString(QuestionOneText(s_)));
    for (int i = 1; i <= 10; ++i) ratingBox_->addItem(QString::number(i));
    ratingBox_->setCurrentIndex(-1);
    ratingBox_->setEditText(QLatin1String(kRatingPrompt));

    // Typing into the rating box stays there (a rating of 10 takes two
    // keys); a pick from the list, Enter or Tab moves on to the reasons.
    connect(ratingBox_, &QComboBox::activated, this, [this, rating] {
        if (!rating->stepping()) RatingChosen();
    });
    connect(ratingBox_->lineEdit(), &QLineEdit::returnPressed, this, &QuestionnaireWindow::RatingChosen);
    connect(submitButton_, &QPushButton::clicked, this, &QuestionnaireWindow::Submit);

    // Centred on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

QuestionnaireWindow::~QuestionnaireWindow() {
    // The boxes outlive this part of the window: their events and signals no
    // longer come here.
    for (QObject* o : {static_cast<QObject*>(ratingBox_), static_cast<QObject*>(ratingBox_->lineEdit())}) {
        o->removeEventFilter(this);
        o->disconnect(this);
    }
    --OpenWindows();
}

bool QuestionnaireWindow::Showing() { return OpenWindows() > 0; }

void QuestionnaireWindow::RatingChosen() {
    if (ratingBox_->currentText() == QLatin1String(kRatingPrompt)) return;
    reasonsBox_->setEnabled(true);
    reasonsBox_->setFocus();
}

bool QuestionnaireWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched != ratingBox_ && watched != ratingBox_->lineEdit()) return QDialog::eventFilter(watched, e);
    QLineEdit* edit = ratingBox_->lineEdit();
    const bool prompt = edit->text() == QLatin1String(kRatingPrompt);
    switch (e->type()) {
        case QEvent::FocusIn:
        case QEvent::MouseButtonRelease:
            // The prompt is selected whenever the box is entered, so typing
            // replaces it; a click places the caret after the press, so the
            // selection follows once the click is done.
            if (prompt)
                QMetaObject::invokeMethod(
                    edit,
                    [edit] {
                        if (edit->text() == QLatin1String(kRatingPrompt)) edit->selectAll();
                    },
                    Qt::QueuedConnection);
            break;
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            if (k->key() == Qt::Key_Tab && !prompt && k->modifiers() == Qt::NoModifier) {
                RatingChosen();
                return true;
            }
            // Whatever is typed replaces the prompt, wherever the caret stands.
            if (prompt && !k->text().isEmpty() && k->text().at(0).isPrint()) edit->selectAll();
            break;
        }
        default:
            break;
    }
    return QDialog::eventFilter(watched, e);
}

void QuestionnaireWindow::Submit() {
    // Events are handled while a locked database is retried: a second Submit
    // then must not write the rows again.
    if (submitting_) return;
    if (ratingBox_->currentText() == QLatin1String(kRatingPrompt)) {
        prompter_.tell("Please give rating in Question 1", kTitle);
        return;
    }
    if (strategyBox_->toPlainText().isEmpty()) {
        prompter_.tell("Please answer Question 2", kTitle);
        return;
    }
    if (strategyChangeBox_->toPlainText().isEmpty()) {
        prompter_.tell("Please answer Question 3", kTitle);
        return;
    }
    submitting_ = true;
    QPointer<QuestionnaireWindow> self(this);
    if (submitted_) submitted_({AnswerTo(0), AnswerTo(1), AnswerTo(2)});
    if (!self) return;
    for (std::int16_t i = 0; i < 3; ++i) {
        recordAnswersForQuestions(i);
        if (!self) return;  // the window went away while events were handled
    }
    submitting_ = false;
    done(QDialog::Accepted);
}

QuestionnaireAnswer QuestionnaireWindow::AnswerTo(std::int16_t questionIndex) const {
    QString answer;
    switch (questionIndex) {
        case 0:
            answer = ratingBox_->currentText() + QStringLiteral(", ") + reasonsBox_->toPlainText();
            break;
        case 1:
            answer = strategyBox_->toPlainText();
            break;
        default:
            answer = strategyChangeBox_->toPlainText();
            break;
    }
    return {s_.SubjectId, s_.Version, questionIndex + 1, answer.toStdString()};
}

void QuestionnaireWindow::recordAnswersForQuestions(std::int16_t questionIndex) {
    // A row that cannot be stored is reported where it is written; the next
    // question goes on.
    if (record_) record_(AnswerTo(questionIndex));
}

// The window closes through a successful Submit only.
void QuestionnaireWindow::closeEvent(QCloseEvent* e) { e->ignore(); }
void QuestionnaireWindow::reject() {}

void RunQuestionnaire(ExperimentState& s, Prompter& prompter, QuestionnaireWindow::Record record,
                      QuestionnaireWindow::Submitted submitted) {
    if (QuestionnaireWindow::Showing()) return;
    if (IsHeadless()) {
        std::fprintf(stderr, "No display: the questionnaire cannot be answered and is skipped.\n");
        std::fflush(stderr);
        return;
    }
    QPointer<QuestionnaireWindow> window = new QuestionnaireWindow(s, prompter, std::move(record));
    window->setSubmitted(std::move(submitted));
    window->exec();
    delete window.data();
}

}  // namespace wendrick
