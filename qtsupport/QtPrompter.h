#pragma once

#include "core/Prompter.h"

class QWidget;

namespace wendrick {

// Message boxes on the screen. Without a display every message is written to
// standard error; an OK box closes at once and a Yes/No box is answered No,
// so a batch run on a server never waits for a box nobody can see.
class QtPrompter : public Prompter {
public:
    Answer ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon) override;
};

}  // namespace wendrick
