// Enter on a focused button presses it, as on the platforms participants know.
// Qt presses a focused button only with Space, and in a dialog Enter goes to
// the default button instead; the screens' buttons follow the platform habit.
#pragma once

#include <initializer_list>

class QPushButton;

namespace wendrick {

// From now on Return and Enter typed on one of `buttons` (while it has the
// focus and is enabled) click that button and go no further.
void EnterPressesButtons(std::initializer_list<QPushButton*> buttons);

}  // namespace wendrick
