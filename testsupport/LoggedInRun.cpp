/*
 * Builds the state in layers: LogIn reads the setup, LogInAndStartRun adds PrepareRun, and
 * LoggedInRun does both on a new state.
 */
#include "testsupport/LoggedInRun.h"

#include "core/SetupFile.h"

namespace wendrick::testing {

void LogIn(ExperimentState& s, const std::string& setupPath, const Login& who) {
    s.SubjectId = who.subjectId;
    ReadLoginSettings(s, SetupFile(setupPath));
    RecreateOrderHistories(s);
    s.Version = who.version;
    // One value sets both intervals, after the setup is read so that the reader cannot overwrite
    // it.
    if (who.stepIntervalMs != 0) s.UserDelayInterval = s.EnvDelayInterval = who.stepIntervalMs;
}

void LogInAndStartRun(ExperimentState& s, const std::string& setupPath, const Login& who) {
    LogIn(s, setupPath, who);
    PrepareRun(s);
}

ExperimentState LoggedInRun(const std::string& setupPath, const Login& who) {
    ExperimentState s;
    LogInAndStartRun(s, setupPath, who);
    return s;
}

}  // namespace wendrick::testing
