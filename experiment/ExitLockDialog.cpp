// Placeholder until the exit dialog lands: the lock confirms at once.
#include "ExitLockDialog.h"

namespace wendrick {

void ShowExitLock(ExperimentState& s, Prompter&, std::function<void()> endRun, QWidget*) {
    s.ExitAuthorized = kTrue;
    s.ExitConfirmed = kTrue;
    endRun();
}

}  // namespace wendrick
