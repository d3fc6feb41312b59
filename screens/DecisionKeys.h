// The key rule of the two decision boxes: one rule for every character typed
// into either box. It sees the character code and the box's text and tells
// what happens to the character; it knows nothing of widgets.
#pragma once

#include <string>

namespace wendrick {

// Character code of Ctrl+X, the exit key.
inline constexpr int kExitKeyCode = 24;
// Character code of Backspace.
inline constexpr int kBackspaceCode = 8;

enum class KeyVerdict {
    Discard,          // the character is dropped
    Insert,           // the character goes into the box as usual, at the caret
    ReplaceLoneZero,  // the box is emptied, then the character is inserted
    Pass,             // the key keeps its ordinary editing meaning (Backspace)
    AskExit,          // the exit question, then the exit dialog
};

// `code` is the character code of the key (Ctrl+letter gives 1..26);
// `text` is the box's text before the key.
KeyVerdict DecisionKeyRule(const std::string& text, int code);

}  // namespace wendrick
