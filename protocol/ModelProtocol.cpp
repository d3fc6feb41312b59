#include "protocol/ModelProtocol.h"

#include "core/NumberText.h"

namespace wendrick {

std::string BadLoginReply(const std::string& received) {
    return "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:" + received;
}

std::string BadDecisionReply(Edition edition, const std::string& received) {
    const char* head = edition == Edition::Wendrick3 ? "[decision] [" : "[DECISION] [";
    return std::string("Bad decision format. Format: ") + head +
           "UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:" + received;
}

std::vector<std::string> SplitWords(const std::string& message) {
    std::vector<std::string> words;
    if (message.find(' ') == std::string::npos) return words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sp = message.find(' ', start);
        words.push_back(message.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    return words;
}

std::string ModelProtocol::HandleClientMessage(std::string& message) {
    if (link_.Login.empty()) {
        s_.PreLoginMessage = message;
        return message == "SIMULATION RESET" ? HandleReset() : HandleLogin(message);
    }
    // A message wrapped in double quotes is served as if they were absent.
    if (message.size() >= 2 && message.front() == '"' && message.back() == '"') {
        const std::size_t close = message.find('"', 1);
        message = message.substr(1, close - 1);
    }
    if (message == "QUIT") return HandleQuit();
    if (message == "SIMULATION RESET") return HandleReset();
    return HandleDecision(message);
}

std::string ModelProtocol::HandleQuit() {
    host_.QuitProgram();
    return {};
}

bool UsableLoginName(std::string_view name) {
    if (name.empty() || name.size() > kMaxLoginNameBytes) return false;
    for (unsigned char c : name)
        if (c < 32 || c == ' ') return false;
    return true;
}

std::string ModelProtocol::HandleLogin(const std::string& message) {
    const std::vector<std::string> w = SplitWords(message);
    if (w.empty()) return {};  // no space: ignored, no reply
    const std::size_t n = w.size() - 1;
    link_.Login = w[1];
    // The name stands in the login screen's name box before the login is
    // checked, so a refused login leaves it there too.
    host_.ShowLoginName(w[1]);
    bool bad = !UsableLoginName(w[1]);

    auto setMode = [&](const std::string& word) {
        if (word == "BATCH") {
            s_.Version = "BATCH";
            s_.EnvDelayInterval = s_.UserDelayInterval = 1;
            return true;
        }
        if (word == "NONBATCH") {
            s_.Version = "NONBATCH";
            s_.EnvDelayInterval = s_.UserDelayInterval = 2000;
            return true;
        }
        s_.Version.clear();
        return false;
    };

    if (edition_ == Edition::Wendrick3) {
        // Only the third and fourth words count; further words are ignored.
        if (n >= 2) {
            if (w[2] != "VERSION")
                bad = true;
            else if (n < 3 || !setMode(w[3])) {
                s_.Version.clear();
                bad = true;
            }
        }
    } else {
        for (std::size_t j = 2; j <= n; ++j) {
            const std::string& word = w[j];
            if (word == "VERSION") {
                if (j + 1 > n || !setMode(w[j + 1])) {
                    s_.Version.clear();
                    bad = true;
                }
                continue;  // the word after VERSION is examined next as well
            }
            if (word == "BATCH" || word == "NONBATCH") {
                if (n == 4)
                    s_.WrapReplies = (j + 1 <= n && w[j + 1] == "KELO") ? kTrue : kFalse;
                else
                    s_.WrapReplies = word == "BATCH" ? kFalse : kTrue;
                break;
            }
            bad = true;
            break;
        }
    }

    if (bad) {
        link_.Login.clear();
        return Wrapped(BadLoginReply(message));
    }
    host_.PerformLoginStart(w[1]);
    return {};
}

std::string ModelProtocol::HandleDecision(const std::string& message) {
    const std::vector<std::string> w = SplitWords(message);
    if (w.empty()) return {};  // no space: ignored, no reply
    if (w[0] != "DECISION") return RefusedDecisionReply(message);
    ModelDecision d;
    d.received = message;
    const std::size_t n = w.size() - 1;
    // Each key takes the number of the word after it; a key given twice
    // keeps its last value, as the boxes would.
    for (std::size_t j = 1; j <= n; ++j) {
        const std::string& key = w[j];
        if (j + 1 > n) continue;  // a key without a value word is ignored
        if (key == "UI")
            d.decision.userInflow = ReadLeadingNumber(w[j + 1]);
        else if (key == "UO")
            d.decision.userOutflow = ReadLeadingNumber(w[j + 1]);
        else if (key == "EI")
            d.decision.envInflow = ReadLeadingNumber(w[j + 1]);
        else if (key == "EO")
            d.decision.envOutflow = ReadLeadingNumber(w[j + 1]);
    }
    if (!host_.PerformDecision(d)) return RefusedDecisionReply(message);
    return {};
}

std::string ModelProtocol::HandleReset() {
    s_.RestartRequested = kTrue;
    link_.Login.clear();
    if (host_.LoginScreenLoaded()) host_.UnloadLoginScreen();
    if (host_.TaskWindowLoaded()) host_.UnloadTaskWindow();
    link_.DataRecv.clear();
    const std::string reply = Wrapped("SIMULATION_RESETED");
    host_.RestartStartup();
    return reply;
}

std::string ModelProtocol::StateReply(const PeriodReport& r) const { return Wrapped(StateText(r)); }

std::string StateText(const PeriodReport& r) {
    std::string text =
        "STATE TIME " + std::to_string(r.trial) + " GOAL " + Format00_00(r.goal) + " AMOUNT " + Format00_00(r.amount);
    if (r.hasFlows)
        text += " EI " + Format00_000(r.flows.envInflow) + " EO " + Format00_000(r.flows.envOutflow) + " UI " +
                Format00_000(r.flows.userInflow) + " UO " + Format00_000(r.flows.userOutflow);
    else
        text += " EI -1 EO -1 UI -1 UO -1";
    return text;
}

std::string ModelProtocol::EndProgramReply() const { return Wrapped("END_PROGRAM"); }

std::string ModelProtocol::RefusedDecisionReply(const std::string& received) const {
    return Wrapped(BadDecisionReply(edition_, received));
}

std::string ModelProtocol::Wrapped(std::string text) const {
    if (edition_ == Edition::Wendrick4 && s_.WrapReplies == kTrue) return "(" + text + ")";
    return text;
}

}  // namespace wendrick
