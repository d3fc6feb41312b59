// frmNewSubject: age, gender and field of study of a participant (wendrick3
// participant runs only), recorded as one row of datSubject.
#pragma once

#include <functional>
#include <string>

#include "ExperimentState.h"
#include "Prompter.h"

class QWidget;

namespace wendrick {

// Shows the demographics screen modally. Returns true (Cleared) when Begin
// recorded the answers, false after Cancel.
bool ShowDemographics(ExperimentState& s, Prompter& prompter, const std::string& databasePath,
                      std::function<void()> endRun, QWidget* owner);

}  // namespace wendrick
