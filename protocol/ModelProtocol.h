// modKELO: the text protocol by which a model client logs in, sends one
// decision per period, resets the run and quits. Standard C++ only: this is
// what a message means and what the replies say. The link (link/ModelLink)
// owns the socket and one ModelConversation, reads each complete message
// through it and acts on the request it returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Edition.h"
#include "core/ExperimentState.h"
#include "core/LoginName.h"
#include "simulation/Period.h"

namespace wendrick {

// Texts of the protocol's replies (without the parentheses of the wrapped
// form and without CR LF, which the link adds).
std::string BadLoginReply(std::string_view received);
std::string BadDecisionReply(Edition edition, std::string_view received);
inline constexpr std::string_view kResetReply = "SIMULATION_RESETED";
inline constexpr std::string_view kRunOverReply = "END_PROGRAM";

// "STATE TIME ...": the run at its start (flows -1) or after a period, plain.
std::string StateText(const PeriodReport& report);
// The same text appended to `out`.
void AppendStateText(std::string& out, const PeriodReport& report);

// The words of a message split at every space; empty when it has no space.
std::vector<std::string> SplitWords(std::string_view message);

// How a login line changes the run mode of the experiment state: Version and
// the two display waits (1 ms for BATCH, 2000 ms for NONBATCH). A VERSION
// pair with another word clears Version and leaves the waits; a login without
// a VERSION pair changes nothing.
enum class RunModeChange { Unchanged, Batch, NonBatch, Cleared };
void ApplyRunMode(RunModeChange change, ExperimentState& s);

// What one complete message from the client asks for.
struct ClientRequest {
    enum class Kind {
        Ignored,      // a message without a blank: no reply, nothing changes
        Login,        // an accepted login: the run starts under `name`
        BadLogin,     // a refused login: the bad-login reply echoes `message`
        Decision,     // a logged-in client's decision: `decision`
        BadDecision,  // a logged-in client's message that is no decision: the bad-decision reply
        Reset,        // SIMULATION RESET: the run is discarded, start-up begins again
        Quit,         // a quoted QUIT from a logged-in client: the program ends without a reply
    };
    Kind kind = Kind::Ignored;
    // The message as read: a logged-in client's without its double quotes.
    // The replies that echo a message echo this (a view into the message).
    std::string_view message;
    // A login, accepted or refused: its second word (the name box of the
    // login screen shows it either way) and the run mode it asked for.
    std::string_view name;
    RunModeChange mode = RunModeChange::Unchanged;
    // A decision's numbers; a key not given is left out.
    Decision decision;
};

// The protocol's side of one link: who is logged in and whether replies are
// wrapped in parentheses. The link holds one for the life of the program.
class ModelConversation {
public:
    explicit ModelConversation(Edition edition) : edition_(edition) {}

    // Reads one complete message (a bare "QUIT" never gets here: the
    // transport ends the program on it). A login accepted here logs the client
    // in; a reset logs it out. The views of the result point into `message`.
    ClientRequest Read(std::string_view message);

    bool loggedIn() const { return !login_.empty(); }
    // The logged-in client's name; empty while none is.
    const std::string& login() const { return login_; }
    // wendrick4 after a login that asked for it: every reply is sent as
    // "(" + text + ")".
    bool wrapsReplies() const { return wrap_; }

    // The client went away: the next client's first message is a login. How
    // replies are wrapped stays until start-up begins again.
    void ForgetClient() { login_.clear(); }
    // Start-up begins again (after a reset): replies are plain until a login
    // asks otherwise.
    void BeginStartup() {
        login_.clear();
        wrap_ = false;
    }

private:
    ClientRequest ReadLogin(std::string_view message);
    ClientRequest ReadDecision(std::string_view message) const;

    Edition edition_;
    std::string login_;
    bool wrap_ = false;
};

}  // namespace wendrick
