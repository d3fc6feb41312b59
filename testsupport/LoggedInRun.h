// The experiment state as a login leaves it, and as the start of the run that
// follows it leaves it: the real setup reader on a real setup file, in the
// order the program takes these steps.
#pragma once

#include <string>

#include "core/ExperimentState.h"

namespace wendrick::testing {

// Who logs in and how the steps of the run are spaced.
struct Login {
    std::string subjectId = "m01";
    std::string version;     // "BATCH", "NONBATCH" or empty (no model client)
    int stepIntervalMs = 0;  // UserDelayInterval and EnvDelayInterval (0: left as they are)
};

// Reads the setup file at `setupPath` into `s` and re-creates the order
// histories, as a login does. Throws the reader's ConfigurationError.
void LogIn(ExperimentState& s, const std::string& setupPath, const Login& who = {});

// LogIn, then the start of the run (mark labels, tank, series, initial orders).
void LogInAndStartRun(ExperimentState& s, const std::string& setupPath, const Login& who = {});

// A fresh state after LogInAndStartRun.
ExperimentState LoggedInRun(const std::string& setupPath, const Login& who = {});

}  // namespace wendrick::testing
