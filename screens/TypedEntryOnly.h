// Boxes whose every character passes a key rule (the decision boxes, the age
// box) must not take text by any other road. Qt's line edits also take text
// from the paste shortcuts (Ctrl+V, Shift+Insert, the Paste key), the middle
// mouse button (the X selection), the context menu, drag and drop and input
// methods; none of these passes a key filter.
#pragma once

class QKeyEvent;
class QLineEdit;

namespace wendrick {

// Closes every road into `box` but typed keys: paste shortcuts, middle click,
// context menu, drops and input-method text are swallowed.
void AcceptTypedKeysOnly(QLineEdit* box);

// True for the keys that paste into a line edit.
bool IsPasteKey(const QKeyEvent* k);

}  // namespace wendrick
