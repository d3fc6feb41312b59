// frmPasswordAuth: the exit lock between a participant and the end of a run.
#pragma once

#include <functional>

#include "ExperimentState.h"
#include "Prompter.h"

class QWidget;

namespace wendrick {

// Shows the exit dialog modally and returns when it has closed (or when the
// program ended). ExitConfirmed tells whether the participant may leave.
void ShowExitLock(ExperimentState& s, Prompter& prompter, std::function<void()> endRun, QWidget* parent);

}  // namespace wendrick
