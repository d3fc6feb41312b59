// Every message to a person goes through one Prompter: text, title, buttons,
// icon in, the pressed button out. The program shows message boxes; tests
// script the answers; a run without a display writes them to standard error.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace wendrick {

enum class Buttons { Ok, YesNo };
enum class Icon { None, Question, Warning, Critical };
enum class Answer { Ok, Yes, No };

// Title of a message box for which the program gives none.
inline constexpr const char* kAppTitle = "Wendrick";

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual Answer ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon = Icon::None) = 0;
    void tell(const std::string& text, const std::string& title = kAppTitle, Icon icon = Icon::None) {
        ask(text, title, Buttons::Ok, icon);
    }
};

}  // namespace wendrick
