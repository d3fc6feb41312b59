// The end-of-run questionnaire Tasks1: three questions, stored as three rows
// of datQuestionnaire.
#pragma once

#include "ExperimentState.h"
#include "Prompter.h"

namespace wendrick {

// Shows the questionnaire modally and returns when it has closed. Without a
// display it cannot be answered: it is skipped with a line on standard error.
void RunQuestionnaire(ExperimentState& s, Prompter& prompter);

}  // namespace wendrick
