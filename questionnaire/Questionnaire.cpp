/*
 * Skips the questionnaire: writes one line to standard error and returns at once.
 */
#include "Questionnaire.h"

#include <cstdio>

#include "Toolkit.h"

namespace wendrick {

void RunQuestionnaire(ExperimentState&, Prompter&) {
    std::fprintf(stderr, "The questionnaire is not available in this build; skipped.\n");
}

}  // namespace wendrick
