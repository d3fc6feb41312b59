// Placeholder until the demographics screen lands: a participant passes on.
#include "DemographicsScreen.h"

namespace wendrick {

bool ShowDemographics(ExperimentState& s, Prompter&, const std::string&, std::function<void()>, QWidget*) {
    s.Condition = "continuous";
    return true;
}

}  // namespace wendrick
