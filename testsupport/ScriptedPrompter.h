// Test prompter: records every message and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/Prompter.h"

namespace wendrick {

// An unscripted question is answered with the first button (OK or Yes).
class ScriptedPrompter : public Prompter {
public:
    struct Message {
        std::string text, title;
        Buttons buttons;
        Icon icon;
    };
    Answer ask(const std::string& text, const std::string& title, Buttons buttons, Icon icon) override {
        messages.push_back({text, title, buttons, icon});
        if (onAsk) onAsk(messages.back());
        if (buttons == Buttons::Ok) return Answer::Ok;
        if (answers.empty()) return Answer::Yes;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<Message> messages;
    std::deque<Answer> answers;
    // Runs while each message is up, before it is answered.
    std::function<void(const Message&)> onAsk;
};

}  // namespace wendrick
