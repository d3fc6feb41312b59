// Fuzzes the model protocol's message handling (login and decision parsing,
// the number reader behind the decision values, quote stripping, reset and
// the replies) through ModelConversation::Read, acted on as the link acts on
// its requests.
//
// The input is a sequence of messages, one per line (LF); each is handed on
// as the transport hands on a complete message. A line that is exactly
// "QUIT" ends the program as the transport would, and a line of the single
// byte 0xFF stands for the client dropping the connection and a new client
// connecting (the link forgets the login). Behind the conversation sits a
// fake program that behaves like the real one at the seams: a login opens
// the run and sends the initial state, a decision runs one period of a
// 5-period run and reports it (END_PROGRAM after the last), a reset brings
// back the login screen. After every message the state the other parts rely
// on is checked.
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

struct FakeProgram {
    explicit FakeProgram(ExperimentState& state) : s(state) {}

    ExperimentState& s;
    ModelConversation conversation{kEdition};
    bool loginLoaded = true, taskLoaded = false, ended = false;
    std::string startedName;
    std::string handled;  // the message being handled, as the parser sees it
    int replies = 0;

    void SendLine(const std::string& text) {
        FUZZ_CHECK(!ended);
        ++replies;
        const std::string line = conversation.wrapsReplies() ? "(" + text + ")" : text;
        std::string_view inner = line;
        if (kEdition == Edition::Wendrick4 && conversation.wrapsReplies()) {
            FUZZ_CHECK(line.size() >= 2 && line.front() == '(' && line.back() == ')');
            inner = inner.substr(1, inner.size() - 2);
        }
        const std::string badLogin = BadLoginReply("");
        const std::string badDecision = BadDecisionReply(kEdition, "");
        if (StartsWith(inner, "STATE TIME ")) {
            // Fifteen words, single spaces, none at the end.
            FUZZ_CHECK(SplitWords(inner).size() == 15);
            FUZZ_CHECK(inner.back() != ' ');
        } else if (StartsWith(inner, badLogin)) {
            FUZZ_CHECK(inner.substr(badLogin.size()) == handled);
        } else if (StartsWith(inner, badDecision)) {
            FUZZ_CHECK(inner.substr(badDecision.size()) == handled);
        } else {
            FUZZ_CHECK(inner == kResetReply || inner == kRunOverReply);
        }
    }
    void Start(std::string_view name) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(name == conversation.login());
        startedName = std::string(name);
        s.SubjectId = startedName;
        s.MaxTrial = kMaxTrial;
        s.MaxNumberOfAScenarioType = kMaxTrial;
        s.CurrentTrial = 0;
        SizeEnvironmentSeries(s);
        InitRun(s);
        loginLoaded = false;
        taskLoaded = true;
        SendLine(StateText(Report(false)));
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
    void Decide(const Decision& d) {
        FUZZ_CHECK(!ended);
        if (!taskLoaded) return;
        FUZZ_CHECK(conversation.loggedIn());
        for (const std::optional<double>* flow : {&d.userInflow, &d.userOutflow}) {
            if (!*flow) continue;
            FUZZ_CHECK(std::isfinite(**flow));
            // The box gets the shortest text; the period reads it back unchanged.
            FUZZ_CHECK(ReadLeadingNumber(FormatShortest(**flow)) == **flow);
        }
        const std::size_t t = static_cast<std::size_t>(s.CurrentTrial) + 1;
        EnsureEnvironmentIndex(s, t);
        if (d.envInflow) {
            FUZZ_CHECK(std::isfinite(*d.envInflow));
            s.EnvInflow[t] = *d.envInflow;
        }
        if (d.envOutflow) {
            FUZZ_CHECK(std::isfinite(*d.envOutflow));
            s.EnvOutflow[t] = *d.envOutflow;
        }
        if (s.CurrentTrial >= s.MaxTrial) {
            SendLine(std::string(kRunOverReply));
        } else {
            ++s.CurrentTrial;
            SendLine(StateText(Report(true)));
        }
    }

    // What the link does with one complete message.
    void Handle(const std::string& message) {
        const ClientRequest r = conversation.Read(message);
        // Quotes are taken off once a client is logged in, never before.
        FUZZ_CHECK(r.message == handled);
        // Views into the message, never beyond it.
        for (std::string_view v : {r.message, r.name})
            if (!v.empty())
                FUZZ_CHECK(v.data() >= message.data() && v.data() + v.size() <= message.data() + message.size());
        switch (r.kind) {
            case ClientRequest::Kind::Ignored:
                break;
            case ClientRequest::Kind::Login:
            case ClientRequest::Kind::BadLogin:
                ApplyRunMode(r.mode, s);
                if (r.kind == ClientRequest::Kind::Login) {
                    FUZZ_CHECK(UsableLoginName(r.name));
                    if (taskLoaded) taskLoaded = false;  // a new login over a run starts afresh
                    Start(r.name);
                } else {
                    FUZZ_CHECK(!conversation.loggedIn());
                    SendLine(BadLoginReply(r.message));
                }
                break;
            case ClientRequest::Kind::Decision:
                Decide(r.decision);
                break;
            case ClientRequest::Kind::BadDecision:
                SendLine(BadDecisionReply(kEdition, r.message));
                break;
            case ClientRequest::Kind::Reset:
                FUZZ_CHECK(!conversation.loggedIn());
                taskLoaded = false;
                loginLoaded = true;
                SendLine(std::string(kResetReply));
                conversation.BeginStartup();
                break;
            case ClientRequest::Kind::Quit:
                ended = true;
                break;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ExperimentState s;
    s.UnitScale = 358.5;
    s.GoalAmount = 4 * 358.5;
    s.AmountInTank = 2 * 358.5;
    s.MaxTrial = kMaxTrial;
    SizeEnvironmentSeries(s);
    FakeProgram program(s);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size() && !program.ended) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string message(input.substr(start, end - start));
        start = end + 1;

        if (message == "\xFF") {  // the client drops, a new one connects
            program.conversation.ForgetClient();
            continue;
        }
        if (message == "QUIT") break;  // the transport ends the program

        const bool loggedIn = program.conversation.loggedIn();
        const std::string expected = loggedIn ? StripQuotes(message) : message;
        program.handled = expected;
        program.replies = 0;
        program.Handle(message);

        if (program.ended) FUZZ_CHECK(loggedIn && expected == "QUIT");
        FUZZ_CHECK(program.replies <= 1);

        // A logged-in name is one usable word, and the run was started under it.
        if (program.conversation.loggedIn()) {
            for (unsigned char c : program.conversation.login()) FUZZ_CHECK(c >= 32 && c != ' ');
            FUZZ_CHECK(program.taskLoaded);
            FUZZ_CHECK(program.startedName == program.conversation.login());
        }
        // The run mode and its waits move together.
        FUZZ_CHECK(s.Version.empty() || s.Version == "BATCH" || s.Version == "NONBATCH");
        FUZZ_CHECK(s.EnvDelayInterval == s.UserDelayInterval);
        FUZZ_CHECK(s.EnvDelayInterval == 0 || s.EnvDelayInterval == 1 || s.EnvDelayInterval == 2000);
        if (s.Version == "BATCH") FUZZ_CHECK(s.EnvDelayInterval == 1);
        if (s.Version == "NONBATCH") FUZZ_CHECK(s.EnvDelayInterval == 2000);
        if (kEdition == Edition::Wendrick3) FUZZ_CHECK(!program.conversation.wrapsReplies());
        FUZZ_CHECK(s.CurrentTrial >= 0 && s.CurrentTrial <= s.MaxTrial);
    }
    return 0;
}
