// Fuzzes the model protocol's message handling (login and decision parsing,
// the number reader behind the decision values, quote stripping, reset and
// the replies) through ModelProtocol::HandleClientMessage.
//
// The input is a sequence of messages, one per line (LF); each is handed on
// as the transport hands on a complete message. A line that is exactly
// "QUIT" ends the program as the transport would, and a line of the single
// byte 0xFF stands for the client dropping the connection and a new client
// connecting (the link forgets the login). Behind the protocol sits a fake
// program that behaves like the real one at the seams: a login opens the run
// and sends the initial state, a decision runs one period of a 5-period run
// and reports it (END_PROGRAM after the last), a reset brings back the login
// screen. After every message the state the other parts rely on is checked.
//
// Built twice: WENDRICK_FUZZ_WENDRICK3 selects the earlier edition.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/NumberText.h"
#include "fuzz/FuzzCheck.h"
#include "protocol/ModelProtocol.h"

using namespace wendrick;

namespace {

#ifdef WENDRICK_FUZZ_WENDRICK3
constexpr Edition kEdition = Edition::Wendrick3;
#else
constexpr Edition kEdition = Edition::Wendrick4;
#endif

constexpr int kMaxTrial = 5;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What a logged-in client's message becomes before it is parsed.
std::string StripQuotes(const std::string& m) {
    if (m.size() >= 2 && m.front() == '"' && m.back() == '"') {
        const std::size_t close = m.find('"', 1);
        return m.substr(1, close - 1);
    }
    return m;
}

struct FakeProgram : ProtocolHost {
    FakeProgram(ExperimentState& state, LinkState& linkState) : s(state), link(linkState) {}

    ExperimentState& s;
    LinkState& link;
    ModelProtocol* protocol = nullptr;
    bool loginLoaded = true, taskLoaded = false, ended = false;
    std::string startedName;
    std::string handled;  // the message being handled, as the parser sees it
    int replies = 0;

    void SendLine(const std::string& text) {
        FUZZ_CHECK(link.Linked);
        FUZZ_CHECK(!ended);
        ++replies;
        std::string_view inner = text;
        if (kEdition == Edition::Wendrick4 && s.WrapReplies == kTrue) {
            FUZZ_CHECK(text.size() >= 2 && text.front() == '(' && text.back() == ')');
            inner = inner.substr(1, inner.size() - 2);
        }
        const std::string badLogin = BadLoginReply("");
        const std::string badDecision = BadDecisionReply(kEdition, "");
        if (StartsWith(inner, "STATE TIME ")) {
            // Fifteen words, single spaces, none at the end.
            FUZZ_CHECK(SplitWords(std::string(inner)).size() == 15);
            FUZZ_CHECK(inner.back() != ' ');
        } else if (StartsWith(inner, badLogin)) {
            FUZZ_CHECK(inner.substr(badLogin.size()) == handled);
        } else if (StartsWith(inner, badDecision)) {
            FUZZ_CHECK(inner.substr(badDecision.size()) == handled);
        } else {
            FUZZ_CHECK(inner == "SIMULATION_RESETED" || inner == "END_PROGRAM");
        }
    }
    bool LoginScreenLoaded() override { return loginLoaded; }
    bool TaskWindowLoaded() override { return taskLoaded; }
    void PerformLoginStart(const std::string& name) override {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(name == link.Login);
        startedName = name;
        s.SubjectId = name;
        s.MaxTrial = kMaxTrial;
        s.MaxNumberOfAScenarioType = kMaxTrial;
        s.CurrentTrial = 0;
        SizeEnvironmentSeries(s);
        InitRun(s);
        loginLoaded = false;
        taskLoaded = true;
        if (!link.Login.empty()) SendLine(protocol->StateReply(Report(false)));
    }
    PeriodReport Report(bool withFlows) const {
        const auto t = static_cast<std::size_t>(s.CurrentTrial);
        PeriodReport r;
        r.trial = s.CurrentTrial;
        r.goal = s.GoalAmount / s.UnitScale;
        r.amount = s.AmountInTank / s.UnitScale;
        r.hasFlows = withFlows;
        if (withFlows) {
            r.flows.envInflow = s.EnvInflow.at(t);
            r.flows.envOutflow = s.EnvOutflow.at(t);
        }
        return r;
    }
    bool PerformDecision(const ModelDecision& d) override {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(taskLoaded);
        FUZZ_CHECK(!link.Login.empty());
        for (const std::optional<double>* flow : {&d.decision.userInflow, &d.decision.userOutflow}) {
            if (!*flow) continue;
            FUZZ_CHECK(std::isfinite(**flow));
            // The box gets the shortest text; the period reads it back unchanged.
            FUZZ_CHECK(ReadLeadingNumber(FormatShortest(**flow)) == **flow);
        }
        const std::size_t t = static_cast<std::size_t>(s.CurrentTrial) + 1;
        EnsureEnvironmentIndex(s, t);
        if (d.decision.envInflow) {
            FUZZ_CHECK(std::isfinite(*d.decision.envInflow));
            s.EnvInflow[t] = *d.decision.envInflow;
        }
        if (d.decision.envOutflow) {
            FUZZ_CHECK(std::isfinite(*d.decision.envOutflow));
            s.EnvOutflow[t] = *d.decision.envOutflow;
        }
        if (s.CurrentTrial >= s.MaxTrial) {
            SendLine(protocol->EndProgramReply());
        } else {
            ++s.CurrentTrial;
            SendLine(protocol->StateReply(Report(true)));
        }
        return true;
    }
    void UnloadLoginScreen() override { loginLoaded = false; }
    void UnloadTaskWindow() override { taskLoaded = false; }
    void RestartStartup() override {
        FUZZ_CHECK(link.Login.empty());
        loginLoaded = true;
    }
    void QuitProgram() override { ended = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ExperimentState s;
    s.UnitScale = 358.5;
    s.GoalAmount = 4 * 358.5;
    s.AmountInTank = 2 * 358.5;
    s.MaxTrial = kMaxTrial;
    SizeEnvironmentSeries(s);
    LinkState link;
    link.Linked = true;
    FakeProgram program(s, link);
    ModelProtocol protocol(kEdition, s, link, program);
    program.protocol = &protocol;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size() && !program.ended) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string message(input.substr(start, end - start));
        start = end + 1;

        if (message == "\xFF") {  // the client drops, a new one connects
            link.Login.clear();
            link.DataRecv.clear();
            continue;
        }
        if (message == "QUIT") break;  // the transport ends the program

        const bool loggedIn = !link.Login.empty();
        const std::string expected = loggedIn ? StripQuotes(message) : message;
        program.handled = expected;
        program.replies = 0;
        if (const std::string reply = protocol.HandleClientMessage(message); !reply.empty()) program.SendLine(reply);

        // Quotes are stripped in place once a client is logged in, never before.
        FUZZ_CHECK(message == expected);
        if (!loggedIn) FUZZ_CHECK(s.PreLoginMessage == expected);
        if (program.ended) FUZZ_CHECK(loggedIn && expected == "QUIT");
        FUZZ_CHECK(program.replies <= 1);

        // A logged-in name is one usable word, and the run was started under it.
        if (!link.Login.empty()) {
            for (unsigned char c : link.Login) FUZZ_CHECK(c >= 32 && c != ' ');
            FUZZ_CHECK(program.taskLoaded);
            FUZZ_CHECK(program.startedName == link.Login);
        }
        // The run mode and its waits move together.
        FUZZ_CHECK(s.Version.empty() || s.Version == "BATCH" || s.Version == "NONBATCH");
        FUZZ_CHECK(s.EnvDelayInterval == s.UserDelayInterval);
        FUZZ_CHECK(s.EnvDelayInterval == 0 || s.EnvDelayInterval == 1 || s.EnvDelayInterval == 2000);
        if (s.Version == "BATCH") FUZZ_CHECK(s.EnvDelayInterval == 1);
        if (s.Version == "NONBATCH") FUZZ_CHECK(s.EnvDelayInterval == 2000);
        FUZZ_CHECK(s.WrapReplies == kFalse || s.WrapReplies == kTrue);
        if (kEdition == Edition::Wendrick3) FUZZ_CHECK(s.WrapReplies == kFalse);
        FUZZ_CHECK(s.CurrentTrial >= 0 && s.CurrentTrial <= s.MaxTrial);
    }
    return 0;
}
