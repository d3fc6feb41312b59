#pragma once

#include "core/Prompter.h"

class QMessageBox;
class QWidget;

namespace wendrick {

// Message boxes on the screen. Without a display every message is written to
// standard error; an OK box closes at once and a Yes/No box is answered No,
// so a batch run on a server never waits for a box nobody can see.
class QtPrompter : public Prompter {
public:
    Answer ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon) override;
};

// Fills a message box: title, text, icon and buttons. The text is always
// shown as plain text, never as rich text: it can carry a client's words.
void SetUpMessageBox(QMessageBox& box, const std::string& text, const std::string& title, Buttons buttons, Icon icon);

}  // namespace wendrick
