// modKELO: the text protocol by which a model client logs in, sends one
// decision per period, resets the run and quits. Standard C++ only: the
// transport and the program are reached through two small interfaces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/Edition.h"
#include "core/ExperimentState.h"
#include "simulation/PeriodCycle.h"

namespace wendrick {

// Link state held by the transport (frmKELO) and read by the other parts.
struct LinkState {
    bool Linked = false;   // a client connection is open
    std::string Login;     // name of the logged-in client; empty otherwise
    std::string DataRecv;  // text received since the last complete message
};

// The send step of the transport: appends CR LF and sends (only while linked).
class LinkSender {
public:
    virtual ~LinkSender() = default;
    virtual void SendLine(const std::string& text) = 0;
};

// What the protocol asks of the rest of the program.
class ProtocolHost {
public:
    virtual ~ProtocolHost() = default;
    virtual bool LoginScreenLoaded() = 0;
    virtual bool TaskWindowLoaded() = 0;
    // Puts a client's login name into the login screen's name box, if the
    // screen is loaded.
    virtual void ShowLoginName(const std::string& /*name*/) {}
    // Puts `name` into the login screen's name box and performs Start.
    virtual void PerformLoginStart(const std::string& name) = 0;
    // Hands a decision to the run's period cycle; false when it is refused.
    virtual bool PerformDecision(const ModelDecision& d) = 0;
    virtual void UnloadLoginScreen() = 0;
    virtual void UnloadTaskWindow() = 0;
    // Runs the start-up sequence again once the current message is handled.
    virtual void RestartStartup() = 0;
    // A quoted QUIT from a logged-in client: unload the link, end the program.
    virtual void QuitProgram() = 0;
};

// Texts of the protocol's replies.
std::string BadLoginReply(const std::string& received);
std::string BadDecisionReply(Edition edition, const std::string& received);

// "STATE TIME ...": the run at its start (flows -1) or after a period, plain.
std::string StateText(const PeriodReport& report);

// A model's login name the program takes: one word (the login line is split
// at blanks) of 1 to 255 bytes without control characters, which would log
// the run under no name or split the period log's columns.
inline constexpr std::size_t kMaxLoginNameBytes = 255;
bool UsableLoginName(std::string_view name);

// The words of a message split at every space; empty when it has no space.
std::vector<std::string> SplitWords(const std::string& message);

// Turns a client's messages into replies, one handler per kind of message,
// and builds the replies the run sends on its own (state reports, the end of
// the program). Every reply comes back as text, wrapped in parentheses when
// the login asked for it; the caller sends it (the transport drops it while
// no client is linked). An empty reply means none.
class ModelProtocol {
public:
    ModelProtocol(Edition edition, ExperimentState& s, LinkState& link, ProtocolHost& host)
        : edition_(edition), s_(s), link_(link), host_(host) {}

    // One complete message from the transport (a bare "QUIT" never gets
    // here). May strip double quotes from it in place.
    std::string HandleClientMessage(std::string& message);

    // "STATE TIME ...": the run at its start (flows -1) or after a period.
    std::string StateReply(const PeriodReport& report) const;
    std::string EndProgramReply() const;
    std::string RefusedDecisionReply(const std::string& received) const;

private:
    std::string HandleLogin(const std::string& message);
    std::string HandleDecision(const std::string& message);
    std::string HandleReset();
    std::string HandleQuit();
    std::string Wrapped(std::string text) const;

    Edition edition_;
    ExperimentState& s_;
    LinkState& link_;
    ProtocolHost& host_;
};

}  // namespace wendrick
