#include "screens/DecisionKeys.h"

namespace wendrick {

KeyVerdict DecisionKeyRule(const std::string& text, int code) {
    if (code == kExitKeyCode) return KeyVerdict::AskExit;
    if ((code >= '0' && code <= '9') || code == '.') {
        // A decision never starts with a zero typed into an empty box, and a
        // lone "0" (the box's reset value) gives way to the first key.
        if (text.empty() && code == '0') return KeyVerdict::Discard;
        if (text == "0") return KeyVerdict::ReplaceLoneZero;
        return KeyVerdict::Insert;
    }
    if (code == kBackspaceCode) return KeyVerdict::Pass;
    return KeyVerdict::Discard;
}

}  // namespace wendrick
