// The course of the program's current run, from the login screen to its end,
// as one typed state: where the run stands, who drives it, whether the
// participant has passed the exit lock, and a count of the steps taken, so
// that a step which waited in a nested event loop (a message box, the
// demographics) can tell whether the course moved on meanwhile (a reset, a
// new login).
#pragma once

#include <cstdint>
#include <optional>

#include "recording/RunLedger.h"

namespace wendrick {

enum class Stage {
    AtLogin,       // the login screen waits for a participant's Start or a model's login
    Demographics,  // a wendrick3 participant answers the demographics before the run
    InRun,         // a run is under way, on its task window (or without one in BATCH)
    Ending,        // the run is over and the program ends, after the questionnaire when it is due
};

// Who gives the run its decisions.
enum class Driver {
    Participant,  // typed into the task window
    Model,        // a model client logged in for the run
};

class Session {
public:
    Stage stage() const { return stage_; }
    Driver driver() const { return driver_; }
    // Rises with every start-up, login and run start.
    std::uint64_t step() const { return step_; }
    // The participant passed the exit lock in this run: the run ends this
    // way, without the questionnaire.
    const std::optional<RunEnding>& exitAuthorized() const { return exit_; }

    // Start-up shows the login screen: at the program's start, after a
    // reset, before a login that replaces a run.
    void BeginStartup() {
        stage_ = Stage::AtLogin;
        exit_.reset();
        ++step_;
    }
    // A login's Start action begins (a participant's or a model's).
    void BeginLogin() { ++step_; }
    void EnterDemographics() { stage_ = Stage::Demographics; }
    // Cancel on the demographics: the login screen again.
    void BackToLogin() { stage_ = Stage::AtLogin; }
    void BeginRun(Driver driver) {
        stage_ = Stage::InRun;
        driver_ = driver;
        exit_.reset();
        ++step_;
    }
    void AuthorizeExit(RunEnding how) { exit_ = how; }
    void BeginEnding() { stage_ = Stage::Ending; }

private:
    Stage stage_ = Stage::AtLogin;
    Driver driver_ = Driver::Participant;
    std::uint64_t step_ = 0;
    std::optional<RunEnding> exit_;
};

}  // namespace wendrick
