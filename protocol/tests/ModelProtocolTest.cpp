#include <gtest/gtest.h>

#include "protocol/ModelProtocol.h"

using namespace wendrick;

namespace {

// Records what the protocol asks of the program.
struct FakeProgram : ProtocolHost {
    std::vector<std::string> calls;
    std::vector<ModelDecision> decisions;
    bool loginLoaded = true, taskLoaded = false;
    bool refuseDecisions = false;

    bool LoginScreenLoaded() override { return loginLoaded; }
    bool TaskWindowLoaded() override { return taskLoaded; }
    void PerformLoginStart(const std::string& name) override { calls.push_back("start " + name); }
    bool PerformDecision(const ModelDecision& d) override {
        calls.push_back("decision");
        decisions.push_back(d);
        return !refuseDecisions;
    }
    void UnloadLoginScreen() override { calls.push_back("unload login"); }
    void UnloadTaskWindow() override { calls.push_back("unload task"); }
    void RestartStartup() override { calls.push_back("restart"); }
    void QuitProgram() override { calls.push_back("quit"); }
};

// The protocol with the program behind it; `sent` collects the replies the
// protocol returns, as the transport would send them.
struct Harness {
    explicit Harness(Edition e = Edition::Wendrick4) : protocol(e, s, link, program) { link.Linked = true; }
    void Receive(std::string m) {
        const std::string reply = protocol.HandleClientMessage(m);
        if (!reply.empty()) sent.push_back(reply);
    }
    ExperimentState s;
    LinkState link;
    FakeProgram program;
    ModelProtocol protocol;
    std::vector<std::string> sent;
};

// A decision's numbers as key and value, in the order UI, UO, EI, EO.
std::vector<std::pair<std::string, double>> Assignments(const Decision& d) {
    std::vector<std::pair<std::string, double>> a;
    if (d.userInflow) a.emplace_back("UI", *d.userInflow);
    if (d.userOutflow) a.emplace_back("UO", *d.userOutflow);
    if (d.envInflow) a.emplace_back("EI", *d.envInflow);
    if (d.envOutflow) a.emplace_back("EO", *d.envOutflow);
    return a;
}

const std::string kBadLoginHead = "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:";

struct LoginCase {
    std::string message;
    bool accepted;
    std::string version;  // Version afterwards ("=" unchanged from "OLD")
    int wait;             // both waits afterwards (-7 unchanged)
    Flag wrap;            // WrapReplies afterwards (wendrick4); a refusal is wrapped when it is set
};

TEST(ModelLogin, Wendrick4RunModes) {
    const LoginCase cases[] = {
        {"ENTRY-ID m01 VERSION BATCH", true, "BATCH", 1, kFalse},
        {"ENTRY-ID m01 VERSION NONBATCH", true, "NONBATCH", 2000, kTrue},
        {"ENTRY-ID m01 VERSION BATCH KELO", true, "BATCH", 1, kTrue},
        {"ENTRY-ID m01 VERSION NONBATCH KELO", true, "NONBATCH", 2000, kTrue},
        {"ENTRY-ID m01 VERSION BATCH OTHER", true, "BATCH", 1, kFalse},
        {"ENTRY-ID m01 VERSION NONBATCH OTHER", true, "NONBATCH", 2000, kFalse},
        {"ENTRY-ID m01 VERSION BATCH a b", true, "BATCH", 1, kFalse},
        {"ENTRY-ID m01 VERSION NONBATCH a b", true, "NONBATCH", 2000, kTrue},
        {"X m01", true, "OLD", -7, kFalse},
        {"ENTRY-ID m01 VERSION batch", false, "", -7, kFalse},
        {"ENTRY-ID m01 VERSION", false, "", -7, kFalse},
        {"ENTRY-ID m01 VERSION BATCH\r", false, "", -7, kFalse},
        {"ENTRY-ID m01 HELLO", false, "OLD", -7, kFalse},
        {"ENTRY-ID  VERSION BATCH", false, "BATCH", 1, kFalse},               // empty name word
        {"ENTRY-ID m\t01 VERSION BATCH", false, "BATCH", 1, kFalse},          // control character in the name
        {"ENTRY-ID m\t01 VERSION NONBATCH", false, "NONBATCH", 2000, kTrue},  // refused in the wrapped form
        {"\"ENTRY-ID m01 VERSION BATCH\"", false, "", -7, kFalse},            // quotes are not removed before login
        {"ENTRY-ID " + std::string(256, 'n') + " VERSION BATCH", false, "BATCH", 1, kFalse},  // name over 255 bytes
    };
    for (const auto& c : cases) {
        Harness h;
        h.s.Version = "OLD";
        h.s.UserDelayInterval = h.s.EnvDelayInterval = -7;
        h.Receive(c.message);
        EXPECT_EQ(h.s.PreLoginMessage, c.message);
        EXPECT_EQ(h.s.Version, c.version) << c.message;
        EXPECT_EQ(h.s.UserDelayInterval, c.wait) << c.message;
        EXPECT_EQ(h.s.EnvDelayInterval, c.wait) << c.message;
        EXPECT_EQ(h.s.WrapReplies, c.wrap) << c.message;
        if (c.accepted) {
            EXPECT_EQ(h.link.Login, "m01") << c.message;
            EXPECT_EQ(h.program.calls, std::vector<std::string>{"start m01"}) << c.message;
            EXPECT_TRUE(h.sent.empty()) << c.message;
        } else {
            EXPECT_EQ(h.link.Login, "") << c.message;
            EXPECT_TRUE(h.program.calls.empty()) << c.message;
            ASSERT_EQ(h.sent.size(), 1u) << c.message;
            const std::string expected = kBadLoginHead + c.message;
            // A login that set WrapReplies before failing gets the wrapped form.
            EXPECT_EQ(h.sent[0], c.wrap == kTrue ? "(" + expected + ")" : expected) << c.message;
        }
    }
}

TEST(ModelLogin, NameOfAtMost255BytesIsAccepted) {
    for (const Edition e : {Edition::Wendrick3, Edition::Wendrick4}) {
        Harness h(e);
        const std::string name(255, 'n');
        h.Receive("ENTRY-ID " + name + " VERSION BATCH");
        EXPECT_EQ(h.link.Login, name);
        Harness tooLong(e);
        tooLong.Receive("ENTRY-ID " + name + "n VERSION BATCH");
        EXPECT_EQ(tooLong.link.Login, "");
        ASSERT_EQ(tooLong.sent.size(), 1u);
        EXPECT_EQ(tooLong.sent[0].rfind(kBadLoginHead, 0), 0u);
    }
}

TEST(ModelLogin, Wendrick3LooksOnlyAtTheThirdAndFourthWords) {
    const LoginCase cases[] = {
        {"ENTRY-ID m01 VERSION BATCH", true, "BATCH", 1, kFalse},
        {"ENTRY-ID m01 VERSION NONBATCH KELO", true, "NONBATCH", 2000, kFalse},
        {"ENTRY-ID m01 VERSION BATCH anything else", true, "BATCH", 1, kFalse},
        {"ENTRY-ID m01", true, "OLD", -7, kFalse},
        {"ENTRY-ID m01 BATCH", false, "OLD", -7, kFalse},
        {"ENTRY-ID m01 VERSION batch", false, "", -7, kFalse},
        {"ENTRY-ID m01 VERSION", false, "", -7, kFalse},
    };
    for (const auto& c : cases) {
        Harness h(Edition::Wendrick3);
        h.s.Version = "OLD";
        h.s.UserDelayInterval = h.s.EnvDelayInterval = -7;
        h.Receive(c.message);
        EXPECT_EQ(h.s.Version, c.version) << c.message;
        EXPECT_EQ(h.s.UserDelayInterval, c.wait) << c.message;
        EXPECT_EQ(h.s.WrapReplies, kFalse) << c.message;
        EXPECT_EQ(h.link.Login, c.accepted ? "m01" : "") << c.message;
        if (!c.accepted) {
            EXPECT_EQ(h.sent, std::vector<std::string>{kBadLoginHead + c.message});
        }
    }
}

TEST(ModelLogin, MessageWithoutASpaceIsIgnored) {
    for (std::string m : {"HELLO", "", "QUIT\r", "DECISION"}) {
        Harness h;
        h.Receive(m);
        EXPECT_TRUE(h.sent.empty()) << m;
        EXPECT_TRUE(h.program.calls.empty()) << m;
        EXPECT_EQ(h.link.Login, "");
    }
}

TEST(ModelDecisionParsing, KeysValuesAndOddWords) {
    struct Case {
        std::string message;
        std::vector<std::pair<std::string, double>> expected;
    } cases[] = {
        {"DECISION UI 3 UO 1 EI 2 EO 1", {{"UI", 3}, {"UO", 1}, {"EI", 2}, {"EO", 1}}},
        {"DECISION UO 4", {{"UO", 4}}},
        {"DECISION ", {}},
        {"DECISION UI abc", {{"UI", 0}}},
        {"DECISION UI 1.5e1 EO -2", {{"UI", 15}, {"EO", -2}}},
        {"DECISION UI", {}},  // a key without a value word is ignored
        {"DECISION UI 2 UO", {{"UI", 2}}},
        {"DECISION UI  5", {{"UI", 0}}},  // two spaces: the value word is empty
        {"DECISION ui 3 XX 4 UI 7", {{"UI", 7}}},
        {"DECISION UI 3 UI 4", {{"UI", 4}}},  // the last value of a key counts
        {"DECISION UI 2.5\r", {{"UI", 2.5}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.link.Login = "m01";
        h.Receive(c.message);
        ASSERT_EQ(h.program.decisions.size(), 1u) << c.message;
        EXPECT_EQ(Assignments(h.program.decisions[0].decision), c.expected) << c.message;
        EXPECT_TRUE(h.sent.empty()) << c.message;
    }
}

TEST(ModelDecisionParsing, BadDecisionReplies) {
    const std::string w4 =
        "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
    const std::string w3 =
        "Bad decision format. Format: [decision] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
    for (auto [edition, head] : {std::pair{Edition::Wendrick4, w4}, std::pair{Edition::Wendrick3, w3}}) {
        for (std::string m : {"HELLO THERE", "SIMULATION RESET\r", "decision UI 1", "QUIT x"}) {
            Harness h(edition);
            h.link.Login = "m01";
            h.Receive(m);
            EXPECT_EQ(h.sent, std::vector<std::string>{head + m});
            EXPECT_TRUE(h.program.calls.empty());
        }
    }
}

TEST(ModelDecisionParsing, QuotedMessagesAfterLogin) {
    Harness h;
    h.link.Login = "m01";
    h.Receive("\"DECISION UI 3 UO 1\"");
    ASSERT_EQ(h.program.decisions.size(), 1u);
    EXPECT_EQ(Assignments(h.program.decisions[0].decision).size(), 2u);
    h.Receive("\"QUIT\"");
    EXPECT_EQ(h.program.calls.back(), "quit");
    h.Receive("\"SIMULATION RESET\"");
    EXPECT_EQ(h.sent.back(), "SIMULATION_RESETED");
}

TEST(ModelReset, FromTheLoginScreenAndFromARun) {
    {
        Harness h;
        h.program.loginLoaded = true;
        h.link.DataRecv = "junk";
        h.Receive("SIMULATION RESET");
        EXPECT_EQ(h.s.RestartRequested, kTrue);
        EXPECT_EQ(h.program.calls, (std::vector<std::string>{"unload login", "restart"}));
        EXPECT_EQ(h.sent, std::vector<std::string>{"SIMULATION_RESETED"});
        EXPECT_EQ(h.link.DataRecv, "");
    }
    {
        Harness h;
        h.program.loginLoaded = false;
        h.program.taskLoaded = true;
        h.link.Login = "m01";
        h.s.WrapReplies = kTrue;
        h.Receive("SIMULATION RESET");
        EXPECT_EQ(h.link.Login, "");
        EXPECT_EQ(h.program.calls, (std::vector<std::string>{"unload task", "restart"}));
        EXPECT_EQ(h.sent, std::vector<std::string>{"(SIMULATION_RESETED)"});
    }
}

TEST(ModelReplies, StateMessagesPlainAndWrapped) {
    Harness h;
    PeriodReport start;
    start.trial = 0;
    start.goal = 4;
    start.amount = 2;
    PeriodReport period{2, 4, 6.5, true, {2, 1, 0, -0.5}};
    EXPECT_EQ(h.protocol.StateReply(start), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    EXPECT_EQ(h.protocol.StateReply(period),
              "STATE TIME 2 GOAL 04.00 AMOUNT 06.50 EI 02.000 EO 01.000 UI 00.000 UO -00.500");
    h.s.WrapReplies = kTrue;
    EXPECT_EQ(h.protocol.EndProgramReply(), "(END_PROGRAM)");
    EXPECT_EQ(h.protocol.StateReply(start), "(STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1)");
    // wendrick3 never wraps.
    Harness h3(Edition::Wendrick3);
    h3.s.WrapReplies = kTrue;
    EXPECT_EQ(h3.protocol.EndProgramReply(), "END_PROGRAM");
}

TEST(ModelDecisionParsing, ARefusedDecisionGetsTheBadDecisionReply) {
    for (Flag wrap : {kFalse, kTrue}) {
        Harness h;
        h.link.Login = "m01";
        h.s.WrapReplies = wrap;
        h.program.refuseDecisions = true;
        h.Receive("DECISION UI 1e308 EI 1e308");
        const std::string expected =
            "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO "
            "<eo_value>Received:DECISION UI 1e308 EI 1e308";
        EXPECT_EQ(h.sent, std::vector<std::string>{wrap == kTrue ? "(" + expected + ")" : expected});
        ASSERT_EQ(h.program.decisions.size(), 1u);
        EXPECT_EQ(h.program.decisions[0].received, "DECISION UI 1e308 EI 1e308");
    }
}

}  // namespace
