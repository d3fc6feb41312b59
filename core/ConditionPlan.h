// Conditions by plan. A data folder may hold Plan.txt, which gives login
// names their conditions, and Conditions/NAME.txt, the setup of each
// condition, in the form of Setup.txt. Without Plan.txt every run plays
// Setup.txt, as before.
//
// Plan.txt, one entry per line ("'" begins a comment line, blank lines are
// passed over, blanks around "=" do not matter):
//
//     P017 = slow
//     P018 = fast
//     * = slow, fast
//
// A login name listed gets its condition; the "*" line gives every other
// name the conditions in turn, first to last and round again
// (counterbalancing). The turn is kept in PlanTurns.txt beside the plan, one
// line per name given a condition in turn, so it goes on across program
// starts, and a name that comes back gets the condition it got before.
// A name the plan does not give a condition plays Setup.txt.
//
// A condition becomes a file name, so only plain names are taken: letters,
// digits, "_" and "-", at most 64 of them; a plan line cannot name a file
// outside Conditions/. A login name never becomes a path: it is only looked
// up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendrick {

inline constexpr char kPlanFileName[] = "Plan.txt";
inline constexpr char kPlanTurnsFileName[] = "PlanTurns.txt";
inline constexpr char kConditionsFolderName[] = "Conditions";
inline constexpr std::size_t kMaxConditionNameLength = 64;

// Whether `name` can name a condition (and its file Conditions/NAME.txt).
bool IsPlainConditionName(std::string_view name);

// The setup a login plays.
struct ConditionChoice {
    std::string condition;  // empty: the plan gives none (or there is no plan)
    std::string setupPath;  // Setup.txt, or the condition's file
    // Given by the "*" line for the first time: the turn is taken when the
    // run starts (RecordTurn), so that a login that goes no further (the
    // demographics cancelled) leaves the condition to the next name.
    bool newTurn = false;
    // Where the condition comes from, for messages: "Plan.txt line 4",
    // "PlanTurns.txt line 3".
    std::string source;
};

// Reads the plan of `dataDir` (when it has one) for `login`. Throws
// ConfigurationError naming the file, line and what is wrong: a line not in
// the form "login = condition", a condition that is not a plain name, a
// login listed twice, a second "*" line, a condition without its setup file.
// Every condition the plan names is checked, whoever logs in, so a dry run
// finds a fault of any line.
ConditionChoice ChooseSetup(const std::string& dataDir, const std::string& login);

// Takes the turn of `choice` (a ChooseSetup result with newTurn) for
// `login`: PlanTurns.txt is replaced by one with a line more. Returns an
// error text naming the file, or the empty text.
std::string RecordTurn(const std::string& dataDir, const std::string& login, const ConditionChoice& choice);

}  // namespace wendrick
