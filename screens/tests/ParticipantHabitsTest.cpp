// What a participant meets on every screen: captions that fit their labels in
// the font actually used, prompts that typing replaces, Enter on a focused
// button, and boxes under a key rule that take no text by any other road.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <functional>
#include <memory>

#include "app/Run.h"
#include "core/SetupFile.h"
#include "qtsupport/ScreenFont.h"
#include "screens/DemographicsScreen.h"
#include "screens/ExitLockDialog.h"
#include "screens/LoginScreen.h"
#include "screens/Questionnaire.h"
#include "screens/TaskWindow.h"
#include "testsupport/FindWidget.h"
#include "testsupport/ResultsDbTestSupport.h"
#include "testsupport/ScriptedPrompter.h"
#include "testsupport/TestFiles.h"

using namespace wendrick;
using namespace wendrick::testing;

namespace {

enum class Screen { Login3, Login4, Demographics, ExitLock, Questionnaire, Task };

const char* NameOf(Screen s) {
    switch (s) {
        case Screen::Login3:
            return "wendrick3 login";
        case Screen::Login4:
            return "wendrick4 login";
        case Screen::Demographics:
            return "demographics";
        case Screen::ExitLock:
            return "exit lock";
        case Screen::Questionnaire:
            return "questionnaire";
        case Screen::Task:
            return "task window";
    }
    return "?";
}

// Every screen as a participant's run builds it: real state from a real
// setup file, a real results database.
struct Screens : ::testing::Test {
    void SetUp() override {
        CreateResultsDb(dbPath);
        WriteFile(dir.file("Setup.txt"), SetupText());
        ReadLoginSettings(s, SetupFile(dir.file("Setup.txt")));
        RecreateOrderHistories(s);
        s.SubjectId = "p17";
        // Without configured credentials the exit lock stays open for typing.
        s.ExitUserName.clear();
        s.ExitPassword.clear();
    }
    void TearDown() override {
        // Children first: the demographics screen belongs to the login screen.
        shown.clear();
        runs.clear();
        QApplication::clipboard()->clear();
    }

    ResultsDatabase::Hooks DbHooks() {
        ResultsDatabase::Hooks hooks;
        hooks.endRun = [] {};
        hooks.processEvents = [] {};
        hooks.pause = [](std::int64_t) {};
        return hooks;
    }

    // Builds and shows a screen; it stays until the test ends.
    QWidget& Open(Screen which) {
        std::unique_ptr<QWidget> w;
        switch (which) {
            case Screen::Login3:
                w = std::make_unique<LoginScreen>(Edition::Wendrick3);
                break;
            case Screen::Login4:
                w = std::make_unique<LoginScreen>(Edition::Wendrick4);
                break;
            case Screen::Demographics:
                w = std::make_unique<DemographicsScreen>(
                    s,
                    [this](const DemographicAnswers& a) {
                        ResultsDatabase db(dbPath, prompter, DbHooks());
                        return WriteDemographicsRow(db, a);
                    },
                    &owner);
                break;
            case Screen::ExitLock:
                w = std::make_unique<ExitLockDialog>(s, prompter, [] {});
                break;
            case Screen::Questionnaire:
                w = std::make_unique<QuestionnaireWindow>(s, prompter, [this](const QuestionnaireAnswer& a) {
                    ResultsDatabase db(dbPath, prompter, DbHooks());
                    return WriteQuestionnaireRow(db, a);
                });
                break;
            case Screen::Task: {
                // Each run converts the stock to drawing units: a fresh login each time.
                ReadLoginSettings(s, SetupFile(dir.file("Setup.txt")));
                RecreateOrderHistories(s);
                PrepareRun(s);
                s.Version = "NONBATCH";
                wendrick::Run::Options options;
                options.prompter = &prompter;
                options.hooks.loggedIn = [] { return false; };
                options.hooks.writePeriodLogLine = [](const Outcome&) {};
                options.hooks.endRun = [] {};
                options.hooks.now = [] { return TimeOfDay{36000}; };
                runs.push_back(std::make_unique<wendrick::Run>(s, std::move(options)));
                QWidget* window = runs.back()->window();
                runs.back()->Show();
                window->activateWindow();
                EXPECT_TRUE(QTest::qWaitForWindowActive(window)) << NameOf(which);
                return *window;
            }
        }
        w->show();
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w.get())) << NameOf(which);
        shown.push_back(std::move(w));
        return *shown.back();
    }

    TempDir dir;
    std::string dbPath = dir.file("Lorvane.mdb");
    ExperimentState s;
    ScriptedPrompter prompter;
    LoginScreen owner{Edition::Wendrick3};
    std::vector<std::unique_ptr<QWidget>> shown;
    std::vector<std::unique_ptr<wendrick::Run>> runs;  // each owns its task window
};

// --- Captions ---

// Why a caption does not fit its control, or "" when it does.
std::string Misfit(const QWidget& control, const QString& text, const QRect& room, int flags) {
    const QFontMetrics fm(control.font());
    const QRect need = fm.boundingRect(room, flags, text);
    if (need.width() <= room.width() && need.height() <= room.height()) return "";
    return "needs " + std::to_string(need.width()) + " x " + std::to_string(need.height()) + ", has " +
           std::to_string(room.width()) + " x " + std::to_string(room.height());
}

// Every fixed caption of every screen, measured in the font actually used,
// fits its control: no caption is cut, none wraps onto a line its label has
// no room for. The screens' fonts are the deliberate face, not a fallback.
TEST_F(Screens, EveryCaptionFitsItsControl) {
    ASSERT_EQ(QFontInfo(ScreenFont(kMsSansSerif, 12, false)).family(), QLatin1String(kScreenFace))
        << "the screens' face is not installed: scripts/install-deps installs fonts-liberation";
    for (Screen which : {Screen::Login3, Screen::Login4, Screen::Demographics, Screen::ExitLock, Screen::Questionnaire,
                         Screen::Task}) {
        SCOPED_TRACE(NameOf(which));
        QWidget& w = Open(which);
        int measured = 0;
        for (QLabel* l : w.findChildren<QLabel*>()) {
            if (l->text().isEmpty() || !l->isVisibleTo(&w)) continue;
            SCOPED_TRACE(l->objectName().toStdString() + " \"" + l->text().toStdString() + "\"");
            EXPECT_EQ(QFontInfo(l->font()).family(), QLatin1String(kScreenFace));
            const int flags = static_cast<int>(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
            EXPECT_EQ(Misfit(*l, l->text(), l->contentsRect(), flags), "");
            ++measured;
        }
        for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
            if (b->text().isEmpty() || !b->isVisibleTo(&w)) continue;
            SCOPED_TRACE(b->objectName().toStdString() + " \"" + b->text().toStdString() + "\"");
            EXPECT_EQ(QFontInfo(b->font()).family(), QLatin1String(kScreenFace));
            QRect room = b->rect();
            if (qobject_cast<QRadioButton*>(b)) {
                // The indicator and its gap come before the text.
                const int indicator = b->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, b) +
                                      b->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, b);
                room.setLeft(room.left() + indicator);
            } else {
                const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
                room.adjust(margin, 0, -margin, 0);
            }
            EXPECT_EQ(Misfit(*b, b->text(), room, Qt::AlignCenter), "");
            ++measured;
        }
        for (QGroupBox* g : w.findChildren<QGroupBox*>()) {
            SCOPED_TRACE(g->objectName().toStdString());
            EXPECT_EQ(Misfit(*g, g->title(), g->rect(), Qt::AlignLeft | Qt::AlignTop), "");
            ++measured;
        }
        EXPECT_GT(measured, 0);
    }
}

// --- Prompts in the rating and major boxes ---

enum class Arrive { Click, Focus };
enum class Then { Nothing, Enter, Tab };

// Typed inputs into the questionnaire's rating box and the demographics'
// major box. Each prompt ("Select", "Major") is replaced by what is typed,
// wherever the click put the caret; typing stays in the rating box (a rating
// of 10 takes two keys) until a pick from the list, Enter or Tab moves on to
// the reasons; the arrow keys step through the ratings without moving on.
TEST_F(Screens, TypingIntoTheRatingAndMajorBoxesReplacesTheirPrompts) {
    struct Case {
        Screen screen;
        Arrive arrive;
        const char* typed;  // "\x1b[B" stands for the Down key
        Then then;
        const char* stored;
        bool movedOn;  // the typing went on in the reasons box
    } cases[] = {
        {Screen::Questionnaire, Arrive::Click, "7", Then::Nothing, "7", false},
        {Screen::Questionnaire, Arrive::Focus, "7", Then::Nothing, "7", false},
        {Screen::Questionnaire, Arrive::Click, "10", Then::Nothing, "10", false},
        {Screen::Questionnaire, Arrive::Click, "10", Then::Enter, "10", true},
        {Screen::Questionnaire, Arrive::Focus, "4", Then::Tab, "4", true},
        {Screen::Questionnaire, Arrive::Click, "\x1b[B", Then::Nothing, "1", false},
        {Screen::Demographics, Arrive::Click, "Physics", Then::Nothing, "Physics", false},
        {Screen::Demographics, Arrive::Focus, "Physics", Then::Nothing, "Physics", false},
        {Screen::Demographics, Arrive::Click, "\bLaw", Then::Nothing, "Law", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(NameOf(c.screen)) + (c.arrive == Arrive::Click ? " click " : " focus ") + c.typed);
        QWidget& w = Open(c.screen);
        auto* box = Child<QComboBox>(
            w, c.screen == Screen::Questionnaire ? ui::questionnaire::kRatingBox : ui::demographics::kMajorBox);
        ASSERT_NE(box, nullptr);
        QLineEdit* edit = box->lineEdit();
        if (c.arrive == Arrive::Click) {
            // A click at the end of the prompt, where the caret lands after it.
            QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 4, edit->height() / 2));
        } else {
            box->setFocus(Qt::TabFocusReason);
        }
        QCoreApplication::processEvents();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        const QString typed = QString::fromLatin1(c.typed);
        if (typed == QLatin1String("\x1b[B")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        } else {
            for (QChar ch : typed) {
                if (ch == QLatin1Char('\b'))
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
                else
                    QTest::keyClicks(QApplication::focusWidget(), QString(ch));
            }
        }
        if (c.then == Then::Enter) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        if (c.then == Then::Tab) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(box->currentText().toStdString(), c.stored);
        if (c.screen == Screen::Questionnaire) {
            auto* reasons = Child<QPlainTextEdit>(w, ui::questionnaire::kReasonsBox);
            EXPECT_EQ(reasons->toPlainText(), "");
            EXPECT_EQ(QApplication::focusWidget() == reasons, c.movedOn);
        }
        shown.clear();
    }
}

// --- Enter on a focused button ---

// Enter (and the keypad's Enter) on a focused button presses that button,
// not the dialog's default one and not nothing.
TEST_F(Screens, EnterPressesTheFocusedButton) {
    struct Case {
        Screen screen;
        const char* button;
        std::function<void(QWidget&)> prepare;
    } cases[] = {
        {Screen::Login3, ui::login::kStartButton,
         [](QWidget& w) { QTest::keyClicks(Child<QLineEdit>(w, ui::login::kNameBox), "p17"); }},
        {Screen::Login3, ui::login::kQuitButton, {}},
        {Screen::Demographics, ui::demographics::kBeginButton,
         [](QWidget& w) {
             QTest::keyClicks(Child<QLineEdit>(w, ui::demographics::kAgeBox), "25");
             Child<QRadioButton>(w, ui::demographics::kMaleOption)->click();
             auto* major = Child<QComboBox>(w, ui::demographics::kMajorBox);
             major->setCurrentIndex(major->findText(QStringLiteral("Physics")));
             emit major->activated(major->currentIndex());
         }},
        {Screen::Demographics, ui::demographics::kCancelButton, {}},
        {Screen::ExitLock, ui::exitlock::kExitButton, {}},
        {Screen::ExitLock, ui::exitlock::kCancelButton, {}},
        {Screen::Questionnaire, ui::questionnaire::kSubmitButton, {}},
    };
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(NameOf(c.screen)) + " " + c.button + (key == Qt::Key_Enter ? " keypad" : ""));
            QWidget& w = Open(c.screen);
            if (c.prepare) c.prepare(w);
            auto* button = Child<QPushButton>(w, c.button);
            ASSERT_NE(button, nullptr);
            ASSERT_TRUE(button->isEnabled());
            QSignalSpy pressed(button, &QPushButton::clicked);
            std::vector<std::unique_ptr<QSignalSpy>> others;
            for (QPushButton* other : w.findChildren<QPushButton*>())
                if (other != button) others.push_back(std::make_unique<QSignalSpy>(other, &QPushButton::clicked));
            button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(button, key);
            EXPECT_EQ(pressed.count(), 1);
            for (const auto& spy : others) EXPECT_EQ(spy->count(), 0);
            shown.clear();
            runs.clear();
        }
    }
}

// --- Roads into the boxes under a key rule ---

enum class Road { Keys, CtrlV, ShiftInsert, PasteKey, MiddleClick, ContextMenu, DragAndDrop, InputMethod };

const char* NameOf(Road r) {
    switch (r) {
        case Road::Keys:
            return "typed keys";
        case Road::CtrlV:
            return "Ctrl+V";
        case Road::ShiftInsert:
            return "Shift+Insert";
        case Road::PasteKey:
            return "Paste key";
        case Road::MiddleClick:
            return "middle click";
        case Road::ContextMenu:
            return "context menu Paste";
        case Road::DragAndDrop:
            return "drag and drop";
        case Road::InputMethod:
            return "input method";
    }
    return "?";
}

// Offers `text` to `box` by one road, as the platform would deliver it.
void Offer(QLineEdit* box, Road road, const QString& text) {
    QApplication::clipboard()->setText(text);
    if (QApplication::clipboard()->supportsSelection()) QApplication::clipboard()->setText(text, QClipboard::Selection);
    switch (road) {
        case Road::Keys:
            QTest::keyClicks(box, text);
            break;
        case Road::CtrlV:
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
            break;
        case Road::ShiftInsert:
            QTest::keyClick(box, Qt::Key_Insert, Qt::ShiftModifier);
            break;
        case Road::PasteKey: {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Paste, Qt::NoModifier);
            QApplication::sendEvent(box, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Paste, Qt::NoModifier);
            QApplication::sendEvent(box, &release);
            break;
        }
        case Road::MiddleClick:
            QTest::mouseClick(box, Qt::MiddleButton, {}, box->rect().center());
            break;
        case Road::ContextMenu: {
            QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, box->rect().center(),
                                        box->mapToGlobal(box->rect().center()));
            QApplication::sendEvent(box, &menuEvent);
            // A menu that opened anyway is used as a participant would.
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                for (QAction* a : menu->actions())
                    if (a->text().contains(QLatin1String("Paste")) && a->isEnabled()) a->trigger();
                menu->close();
            }
            break;
        }
        case Road::DragAndDrop: {
            auto* data = new QMimeData;
            data->setText(text);
            const QPointF at = box->rect().center();
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(box, &enter);
            QDragMoveEvent move(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(box, &move);
            QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(box, &drop);
            delete data;
            break;
        }
        case Road::InputMethod: {
            QInputMethodEvent im;
            im.setCommitString(text);
            QApplication::sendEvent(box, &im);
            break;
        }
    }
}

// Every road by which text can enter the two decision boxes and the age box:
// typed keys pass the key rule, every other road is closed. "-5e1ab" typed
// gives "51" in all three (a decision box replaces its lone zero; the age box
// takes two digits); by any other road nothing arrives.
TEST_F(Screens, EveryRoadIntoTheRuledBoxesGoesThroughTheKeyRule) {
    struct Target {
        Screen screen;
        const char* box;
        const char* before;
    } targets[] = {
        {Screen::Task, ui::task::kInflowBox, "0"},
        {Screen::Task, ui::task::kOutflowBox, "0"},
        {Screen::Demographics, ui::demographics::kAgeBox, ""},
    };
    const Road roads[] = {Road::Keys,        Road::CtrlV,       Road::ShiftInsert, Road::PasteKey,
                          Road::MiddleClick, Road::ContextMenu, Road::DragAndDrop, Road::InputMethod};
    for (const Target& t : targets) {
        for (Road road : roads) {
            SCOPED_TRACE(std::string(t.box) + " by " + NameOf(road));
            QWidget& w = Open(t.screen);
            auto* box = Child<QLineEdit>(w, t.box);
            ASSERT_NE(box, nullptr);
            box->setFocus();
            box->setText(QString::fromLatin1(t.before));
            Offer(box, road, QStringLiteral("-5e1ab"));
            EXPECT_EQ(box->text().toStdString(), road == Road::Keys ? "51" : t.before);
            shown.clear();
            runs.clear();
        }
    }
}

}  // namespace
