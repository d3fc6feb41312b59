/*
 * Checks how login, decision, reset and quit messages are read and which replies and state changes
 * follow. Tests feed messages to a Harness, which passes them to a ModelConversation, applies the
 * run mode and records program calls, decisions and replies for comparison. The conversation
 * remembers login and wrapping between messages, so a decision is read as one only after a login,
 * and the table tests build a new Harness for each row. Expected replies are spelled out as
 * literals, so a changed word or bracket in the protocol text fails here.
 */
#include <gtest/gtest.h>

#include "protocol/ModelProtocol.h"
#include "simulation/PeriodCycle.h"

using namespace wendrick;

namespace {

// The conversation with the program behind it, acted on as the link acts on
// it: `calls` records what the program is asked, `sent` the replies the link
// sends, wrapped as the conversation says.
struct Harness {
    explicit Harness(Edition e = Edition::Wendrick4) : edition(e), conversation(e) {}
    void Receive(const std::string& m) {
        // The result holds views into `m`, so whatever must outlive this call is copied into a
        // std::string below.
        const ClientRequest r = conversation.Read(m);
        read = std::string(r.message);
        switch (r.kind) {
            case ClientRequest::Kind::Ignored:
                break;
            case ClientRequest::Kind::Login:
            case ClientRequest::Kind::BadLogin:
                // Runs for a refused login too: "ENTRY-ID m01 VERSION batch" is refused, yet its
                // Cleared mode still empties Version.
                ApplyRunMode(r.mode, s);
                nameBox = std::string(r.name);
                if (r.kind == ClientRequest::Kind::Login)
                    calls.push_back("start " + nameBox);
                else
                    Send(BadLoginReply(r.message));
                break;
            case ClientRequest::Kind::Decision:
                calls.push_back("decision");
                decisions.push_back({r.decision, std::string(r.message)});
                if (refuseDecisions) Send(BadDecisionReply(edition, r.message));
                break;
            case ClientRequest::Kind::BadDecision:
                Send(BadDecisionReply(edition, r.message));
                break;
            case ClientRequest::Kind::Reset:
                calls.push_back("reset");
                // Sent before BeginStartup, which turns wrapping off; in the other order a wrapped
                // client would get its confirmation without parentheses.
                Send(std::string(kResetReply));
                conversation.BeginStartup();
                break;
            case ClientRequest::Kind::Quit:
                calls.push_back("quit");
                break;
        }
    }
    // Wrapping is looked up at the moment of sending, after Read has handled the message, so a
    // login that switches it on already affects its own refusal.
    void Send(const std::string& text) { sent.push_back(conversation.wrapsReplies() ? "(" + text + ")" : text); }
    // Leaves a logged-in client with plain replies. The recorded "start m01" is dropped so that
    // tests see only the calls made by their own messages.
    void LogIn() {
        Receive("ENTRY-ID m01 VERSION BATCH");
        calls.clear();
    }

    Edition edition;
    ExperimentState s;
    ModelConversation conversation;
    std::vector<std::string> calls;
    std::vector<ModelDecision> decisions;
    std::vector<std::string> sent;
    // Second word of the latest login line, whether it was accepted or refused.
    std::string nameBox;
    std::string read;  // the message as the conversation read it
    // Lets a test play a program that turns down a decision the conversation itself has accepted.
    bool refuseDecisions = false;
};

// A decision's numbers as key and value, in the order UI, UO, EI, EO.
std::vector<std::pair<std::string, double>> Assignments(const Decision& d) {
    // Only keys that were given are listed, so a missing key can be told from one given as 0,
    // which still appears as a pair.
    std::vector<std::pair<std::string, double>> a;
    if (d.userInflow) a.emplace_back("UI", *d.userInflow);
    if (d.userOutflow) a.emplace_back("UO", *d.userOutflow);
    if (d.envInflow) a.emplace_back("EI", *d.envInflow);
    if (d.envOutflow) a.emplace_back("EO", *d.envOutflow);
    return a;
}

const std::string kBadLoginHead = "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:";

// One login line and the state expected after it; the Wendrick4 and Wendrick3 tables share this
// form.
struct LoginCase {
    std::string message;
    bool accepted;
    std::string version;  // Version afterwards ("=" unchanged from "OLD")
    int wait;             // both waits afterwards (-7 unchanged)
    bool wrap;            // replies wrapped afterwards (wendrick4); a refusal is wrapped when it is set
};

TEST(ModelLogin, Wendrick4RunModes) {
    // The number of words decides how wrapping is chosen. With exactly five words the word after
    // the mode must be KELO, so "VERSION NONBATCH OTHER" stays plain and "VERSION BATCH KELO" is
    // wrapped. With any other count NONBATCH alone wraps, so the six words of "VERSION NONBATCH a
    // b" give wrapped replies.
    const LoginCase cases[] = {
        {"ENTRY-ID m01 VERSION BATCH", true, "BATCH", 1, false},
        {"ENTRY-ID m01 VERSION NONBATCH", true, "NONBATCH", 2000, true},
        {"ENTRY-ID m01 VERSION BATCH KELO", true, "BATCH", 1, true},
        {"ENTRY-ID m01 VERSION NONBATCH KELO", true, "NONBATCH", 2000, true},
        {"ENTRY-ID m01 VERSION BATCH OTHER", true, "BATCH", 1, false},
        {"ENTRY-ID m01 VERSION NONBATCH OTHER", true, "NONBATCH", 2000, false},
        {"ENTRY-ID m01 VERSION BATCH a b", true, "BATCH", 1, false},
        {"ENTRY-ID m01 VERSION NONBATCH a b", true, "NONBATCH", 2000, true},
        {"X m01", true, "OLD", -7, false},
        {"ENTRY-ID m01 VERSION batch", false, "", -7, false},
        {"ENTRY-ID m01 VERSION", false, "", -7, false},
        {"ENTRY-ID m01 VERSION BATCH\r", false, "", -7, false},
        {"ENTRY-ID m01 HELLO", false, "OLD", -7, false},
        {"ENTRY-ID  VERSION BATCH", false, "BATCH", 1, false},               // empty name word
        {"ENTRY-ID m\t01 VERSION BATCH", false, "BATCH", 1, false},          // control character in the name
        {"ENTRY-ID m\t01 VERSION NONBATCH", false, "NONBATCH", 2000, true},  // refused in the wrapped form
        {"\"ENTRY-ID m01 VERSION BATCH\"", false, "", -7, false},            // quotes are not removed before login
        {"ENTRY-ID " + std::string(256, 'n') + " VERSION BATCH", false, "BATCH", 1, false},  // name over 255 bytes
    };
    for (const auto& c : cases) {
        Harness h;
        // "OLD" and -7 are values that no login sets, so finding them afterwards proves the field
        // was left untouched.
        h.s.Version = "OLD";
        h.s.UserDelayInterval = h.s.EnvDelayInterval = -7;
        h.Receive(c.message);
        // Before a login the message is passed on exactly as received, including the double quotes
        // of the quoted row.
        EXPECT_EQ(h.read, c.message);
        EXPECT_EQ(h.s.Version, c.version) << c.message;
        EXPECT_EQ(h.s.UserDelayInterval, c.wait) << c.message;
        EXPECT_EQ(h.s.EnvDelayInterval, c.wait) << c.message;
        EXPECT_EQ(h.conversation.wrapsReplies(), c.wrap) << c.message;
        if (c.accepted) {
            // The accepted rows all use the name m01, which lets the name be fixed here.
            EXPECT_EQ(h.conversation.login(), "m01") << c.message;
            EXPECT_EQ(h.calls, std::vector<std::string>{"start m01"}) << c.message;
            EXPECT_TRUE(h.sent.empty()) << c.message;
        } else {
            EXPECT_EQ(h.conversation.login(), "") << c.message;
            EXPECT_TRUE(h.calls.empty()) << c.message;
            // ASSERT rather than EXPECT, because sent[0] is read below and must exist.
            ASSERT_EQ(h.sent.size(), 1u) << c.message;
            const std::string expected = kBadLoginHead + c.message;
            // A login that set the wrapped form before failing gets it.
            EXPECT_EQ(h.sent[0], c.wrap ? "(" + expected + ")" : expected) << c.message;
        }
    }
}

TEST(ModelLogin, NameOfAtMost255BytesIsAccepted) {
    // The limit holds in both editions: 255 characters log in, and the extra "n" below makes 256,
    // which is refused.
    for (const Edition e : {Edition::Wendrick3, Edition::Wendrick4}) {
        Harness h(e);
        const std::string name(255, 'n');
        h.Receive("ENTRY-ID " + name + " VERSION BATCH");
        EXPECT_EQ(h.conversation.login(), name);
        Harness tooLong(e);
        tooLong.Receive("ENTRY-ID " + name + "n VERSION BATCH");
        EXPECT_EQ(tooLong.conversation.login(), "");
        ASSERT_EQ(tooLong.sent.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests that the reply begins
        // with the bad-login text.
        EXPECT_EQ(tooLong.sent[0].rfind(kBadLoginHead, 0), 0u);
    }
}

TEST(ModelLogin, Wendrick3LooksOnlyAtTheThirdAndFourthWords) {
    // The third word, if there is one, must be VERSION and the fourth a run mode. "ENTRY-ID m01
    // BATCH" is therefore refused without touching Version, while KELO or other trailing words
    // have no effect.
    const LoginCase cases[] = {
        {"ENTRY-ID m01 VERSION BATCH", true, "BATCH", 1, false},
        {"ENTRY-ID m01 VERSION NONBATCH KELO", true, "NONBATCH", 2000, false},
        {"ENTRY-ID m01 VERSION BATCH anything else", true, "BATCH", 1, false},
        {"ENTRY-ID m01", true, "OLD", -7, false},
        {"ENTRY-ID m01 BATCH", false, "OLD", -7, false},
        {"ENTRY-ID m01 VERSION batch", false, "", -7, false},
        {"ENTRY-ID m01 VERSION", false, "", -7, false},
    };
    for (const auto& c : cases) {
        Harness h(Edition::Wendrick3);
        h.s.Version = "OLD";
        h.s.UserDelayInterval = h.s.EnvDelayInterval = -7;
        h.Receive(c.message);
        EXPECT_EQ(h.s.Version, c.version) << c.message;
        EXPECT_EQ(h.s.UserDelayInterval, c.wait) << c.message;
        EXPECT_FALSE(h.conversation.wrapsReplies()) << c.message;
        EXPECT_EQ(h.conversation.login(), c.accepted ? "m01" : "") << c.message;
        if (!c.accepted) {
            EXPECT_EQ(h.sent, std::vector<std::string>{kBadLoginHead + c.message});
        }
    }
}

TEST(ModelLogin, MessageWithoutASpaceIsIgnored) {
    // No client is logged in, so these take the login path, where a line without a space gets no
    // reply. "QUIT\r" and "DECISION" are no exception.
    for (std::string m : {"HELLO", "", "QUIT\r", "DECISION"}) {
        Harness h;
        h.Receive(m);
        EXPECT_TRUE(h.sent.empty()) << m;
        EXPECT_TRUE(h.calls.empty()) << m;
        EXPECT_EQ(h.conversation.login(), "");
    }
}

TEST(ModelDecisionParsing, KeysValuesAndOddWords) {
    // Every word serves first as the value of the word before it and then as a key itself. In
    // "DECISION UI  5" the key UI takes the empty word and becomes 0, then the empty word takes 5
    // and matches no key. In "DECISION ui 3 XX 4 UI 7" the unknown keys are passed over and only
    // UI is set.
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
        h.LogIn();
        h.Receive(c.message);
        // Even "DECISION " with no pairs counts as a decision; it simply carries no numbers.
        ASSERT_EQ(h.decisions.size(), 1u) << c.message;
        EXPECT_EQ(Assignments(h.decisions[0].decision), c.expected) << c.message;
        EXPECT_TRUE(h.sent.empty()) << c.message;
    }
}

TEST(ModelDecisionParsing, BadDecisionReplies) {
    // The two editions differ only in the case of the first bracketed word.
    const std::string w4 =
        "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
    const std::string w3 =
        "Bad decision format. Format: [decision] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
    for (auto [edition, head] : {std::pair{Edition::Wendrick4, w4}, std::pair{Edition::Wendrick3, w3}}) {
        // Each text contains a space, since one without would be ignored instead of answered. The
        // match is exact: a trailing "\r" keeps SIMULATION RESET from being a reset, and
        // lower-case "decision" is not the keyword.
        for (std::string m : {"HELLO THERE", "SIMULATION RESET\r", "decision UI 1", "QUIT x"}) {
            Harness h(edition);
            h.LogIn();
            h.sent.clear();
            h.Receive(m);
            EXPECT_EQ(h.sent, std::vector<std::string>{head + m});
            EXPECT_TRUE(h.calls.empty());
        }
    }
}

TEST(ModelDecisionParsing, QuotedMessagesAfterLogin) {
    Harness h;
    h.LogIn();
    h.Receive("\"DECISION UI 3 UO 1\"");
    ASSERT_EQ(h.decisions.size(), 1u);
    EXPECT_EQ(Assignments(h.decisions[0].decision).size(), 2u);
    // The text kept with the decision is the one without quotes, which is also what a refusal
    // would echo.
    EXPECT_EQ(h.decisions[0].received, "DECISION UI 3 UO 1");
    // Reading QUIT does not log the client out, so the quotes of the next message are still
    // removed. The reset has to come last, because after it quotes are no longer stripped.
    h.Receive("\"QUIT\"");
    EXPECT_EQ(h.calls.back(), "quit");
    h.Receive("\"SIMULATION RESET\"");
    EXPECT_EQ(h.sent.back(), "SIMULATION_RESETED");
}

// A reset logs the client out and is confirmed in the form replies had;
// start-up then begins again, and with it plain replies until a login asks
// otherwise.
TEST(ModelReset, BeforeALoginAndDuringARun) {
    {
        Harness h;
        // Accepted with nobody logged in; it is compared before the line is tried as a login,
        // which would refuse it for its missing name rules or take RESET as a name.
        h.Receive("SIMULATION RESET");
        EXPECT_EQ(h.calls, std::vector<std::string>{"reset"});
        EXPECT_EQ(h.sent, std::vector<std::string>{"SIMULATION_RESETED"});
    }
    {
        Harness h;
        h.Receive("ENTRY-ID m01 VERSION NONBATCH");
        EXPECT_TRUE(h.conversation.wrapsReplies());
        // Drops the "start m01" of the login so that only the reset is compared below.
        h.calls.clear();
        h.Receive("SIMULATION RESET");
        EXPECT_EQ(h.conversation.login(), "");
        EXPECT_EQ(h.calls, std::vector<std::string>{"reset"});
        // Still in parentheses, because the confirmation goes out before wrapping is switched off.
        EXPECT_EQ(h.sent, std::vector<std::string>{"(SIMULATION_RESETED)"});
        EXPECT_FALSE(h.conversation.wrapsReplies());
        // A bad login after the reset is answered plain.
        h.Receive("ENTRY-ID m01 VERSION later");
        EXPECT_EQ(h.sent.back(), kBadLoginHead + "ENTRY-ID m01 VERSION later");
    }
}

// A two-word login leaves the form of the replies as it was: plain after
// start-up, wrapped when an earlier client's login (before a disconnect, not
// a reset) asked for it.
TEST(ModelLogin, TwoWordLoginKeepsTheFormOfReplies) {
    Harness h;
    // With two words there is nothing after the name to examine, so neither the run mode nor the
    // wrapping is touched.
    h.Receive("X m01");
    EXPECT_FALSE(h.conversation.wrapsReplies());
    // Needed to log m01 out; otherwise the next line would be read as a decision and refused.
    h.Receive("SIMULATION RESET");
    h.Receive("ENTRY-ID m02 VERSION NONBATCH");
    h.conversation.ForgetClient();  // the client went away; another connects
    h.Receive("X m03");
    EXPECT_EQ(h.conversation.login(), "m03");
    EXPECT_TRUE(h.conversation.wrapsReplies());
}

TEST(ModelReplies, StateMessages) {
    // No flows are filled in, which is the state of a run before its first period and prints each
    // flow as -1.
    PeriodReport start;
    start.trial = 0;
    start.goal = 4;
    start.amount = 2;
    // The flows are given in the order EI, EO, UI, UO. The last one shows that the minus sign
    // stands in front of the two padded digits: -0.5 becomes -00.500.
    PeriodReport period{2, 4, 6.5, true, {2, 1, 0, -0.5}};
    EXPECT_EQ(StateText(start), "STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    EXPECT_EQ(StateText(period), "STATE TIME 2 GOAL 04.00 AMOUNT 06.50 EI 02.000 EO 01.000 UI 00.000 UO -00.500");
    // Starts with text already in place to show that AppendStateText adds to the string instead of
    // replacing it.
    std::string line = "(";
    AppendStateText(line, start);
    EXPECT_EQ(line, "(STATE TIME 0 GOAL 04.00 AMOUNT 02.00 EI -1 EO -1 UI -1 UO -1");
    // wendrick3 never wraps.
    Harness h3(Edition::Wendrick3);
    h3.Receive("ENTRY-ID m01 VERSION NONBATCH KELO");
    EXPECT_FALSE(h3.conversation.wrapsReplies());
}

TEST(ModelDecisionParsing, ARefusedDecisionGetsTheBadDecisionReply) {
    // KELO after BATCH switches wrapping on without changing the run mode, so the same refusal is
    // checked in both forms.
    for (bool wrap : {false, true}) {
        Harness h;
        h.Receive(wrap ? "ENTRY-ID m01 VERSION BATCH KELO" : "ENTRY-ID m01 VERSION BATCH");
        h.refuseDecisions = true;
        // The message parses as an ordinary decision; the refusal comes from the flag set above,
        // and the reply must echo the numbers as typed.
        h.Receive("DECISION UI 1e308 EI 1e308");
        const std::string expected =
            "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO "
            "<eo_value>Received:DECISION UI 1e308 EI 1e308";
        EXPECT_EQ(h.sent, std::vector<std::string>{wrap ? "(" + expected + ")" : expected});
        // The decision reaches the program before it is refused, so it is recorded as well.
        ASSERT_EQ(h.decisions.size(), 1u);
        EXPECT_EQ(h.decisions[0].received, "DECISION UI 1e308 EI 1e308");
    }
}

}  // namespace
