/*
 * Puts a question or message to the user in a modal message box, or on standard error where there
 * is no display. ask chooses between the two before any widget is made; on a screen,
 * SetUpMessageBox fills the box, and ask runs it and turns the button pressed into an Answer.
 */
#include "qtsupport/QtPrompter.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>

#include "qtsupport/Toolkit.h"

namespace wendrick {

Answer QtPrompter::ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon) {
    if (IsHeadless()) {
        std::fprintf(stderr, "%s: %s%s\n", title.c_str(), text.c_str(),
                     buttons == Buttons::YesNo ? " [answered No: no display]" : "");
        std::fflush(stderr);
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }
    QMessageBox box(QApplication::activeWindow());
    SetUpMessageBox(box, text, title, buttons, icon);
    if (buttons == Buttons::Ok) {
        box.exec();
        return Answer::Ok;
    }
    // No is the only button with a rejecting role, so Qt makes it the escape button: Esc or
    // closing the window comes back as No, not as Yes.
    return box.exec() == QMessageBox::No ? Answer::No : Answer::Yes;
}

void SetUpMessageBox(QMessageBox& box, const std::string& text, const std::string& title, Buttons buttons, Icon icon) {
    box.setWindowTitle(QString::fromStdString(title));
    // Qt's default format guesses from the content whether a text is markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    switch (icon) {
        case Icon::None:
            box.setIcon(QMessageBox::NoIcon);
            break;
        case Icon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case Icon::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case Icon::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    if (buttons == Buttons::Ok) {
        box.setStandardButtons(QMessageBox::Ok);
    } else {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    }
}

}  // namespace wendrick
