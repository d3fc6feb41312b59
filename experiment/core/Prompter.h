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
    virtual Answer ask(const std::string& text, const std::string& title, Buttons buttons,
                       Icon icon = Icon::None) = 0;
    void tell(const std::string& text, const std::string& title = kAppTitle, Icon icon = Icon::None) {
        ask(text, title, Buttons::Ok, icon);
    }
};

// Test prompter: records every message and answers from a script; an
// unscripted question is answered with the first button (OK or Yes).
class ScriptedPrompter : public Prompter {
public:
    struct Message {
        std::string text, title;
        Buttons buttons;
        Icon icon;
    };
    Answer ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon) override {
        messages.push_back({text, title, buttons, icon});
        if (buttons == Buttons::Ok) return Answer::Ok;
        if (answers.empty()) return Answer::Yes;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<Message> messages;
    std::deque<Answer> answers;
};

}  // namespace wendrick
