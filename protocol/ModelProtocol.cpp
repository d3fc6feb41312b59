#include "protocol/ModelProtocol.h"

#include "core/NumberText.h"

namespace wendrick {

std::string BadLoginReply(std::string_view received) {
    std::string text = "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:";
    text += received;
    return text;
}

std::string BadDecisionReply(Edition edition, std::string_view received) {
    std::string text = "Bad decision format. Format: ";
    text += edition == Edition::Wendrick3 ? "[decision] [" : "[DECISION] [";
    text += "UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
    text += received;
    return text;
}

void AppendStateText(std::string& out, const PeriodReport& r) {
    out += "STATE TIME ";
    out += std::to_string(r.trial);
    out += " GOAL ";
    AppendPadded(out, r.goal, 2);
    out += " AMOUNT ";
    AppendPadded(out, r.amount, 2);
    if (!r.hasFlows) {
        out += " EI -1 EO -1 UI -1 UO -1";
        return;
    }
    out += " EI ";
    AppendPadded(out, r.flows.envInflow, 3);
    out += " EO ";
    AppendPadded(out, r.flows.envOutflow, 3);
    out += " UI ";
    AppendPadded(out, r.flows.userInflow, 3);
    out += " UO ";
    AppendPadded(out, r.flows.userOutflow, 3);
}

std::string StateText(const PeriodReport& r) {
    std::string text;
    AppendStateText(text, r);
    return text;
}

namespace {

// The words of a message split at every space (two spaces in a row make an
// empty word); empty when it has no space.
std::vector<std::string_view> Words(std::string_view message) {
    std::vector<std::string_view> words;
    if (message.find(' ') == std::string_view::npos) return words;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sp = message.find(' ', start);
        words.push_back(message.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return words;
}

// The run mode a VERSION pair names; Cleared for any other word.
RunModeChange ModeOf(std::string_view word) {
    if (word == "BATCH") return RunModeChange::Batch;
    if (word == "NONBATCH") return RunModeChange::NonBatch;
    return RunModeChange::Cleared;
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view message) {
    std::vector<std::string> words;
    for (std::string_view w : Words(message)) words.emplace_back(w);
    return words;
}

void ApplyRunMode(RunModeChange change, ExperimentState& s) {
    switch (change) {
        case RunModeChange::Unchanged:
            return;
        case RunModeChange::Batch:
            s.Version = "BATCH";
            s.EnvDelayInterval = s.UserDelayInterval = 1;
            return;
        case RunModeChange::NonBatch:
            s.Version = "NONBATCH";
            s.EnvDelayInterval = s.UserDelayInterval = 2000;
            return;
        case RunModeChange::Cleared:
            s.Version.clear();
            return;
    }
}

ClientRequest ModelConversation::Read(std::string_view message) {
    if (login_.empty()) {
        if (message == "SIMULATION RESET") {
            ClientRequest r;
            r.kind = ClientRequest::Kind::Reset;
            r.message = message;
            return r;
        }
        return ReadLogin(message);
    }
    // A message wrapped in double quotes is served as if they were absent.
    if (message.size() >= 2 && message.front() == '"' && message.back() == '"') {
        const std::size_t close = message.find('"', 1);
        message = message.substr(1, close - 1);
    }
    ClientRequest r;
    r.message = message;
    if (message == "QUIT") {
        r.kind = ClientRequest::Kind::Quit;
        return r;
    }
    if (message == "SIMULATION RESET") {
        login_.clear();
        r.kind = ClientRequest::Kind::Reset;
        return r;
    }
    return ReadDecision(message);
}

ClientRequest ModelConversation::ReadLogin(std::string_view message) {
    ClientRequest r;
    r.message = message;
    const std::vector<std::string_view> w = Words(message);
    if (w.empty()) return r;  // no space: ignored, no reply
    const std::size_t n = w.size() - 1;
    r.name = w[1];
    bool bad = !UsableLoginName(w[1]);

    // A VERSION pair whose word is no run mode clears Version and refuses
    // the login; a later pair may still set a mode, and the last one stands.
    auto version = [&](std::size_t j) {
        const RunModeChange mode = j <= n ? ModeOf(w[j]) : RunModeChange::Cleared;
        r.mode = mode;
        if (mode == RunModeChange::Cleared) bad = true;
    };

    if (edition_ == Edition::Wendrick3) {
        // Only the third and fourth words count; further words are ignored.
        if (n >= 2) {
            if (w[2] != "VERSION")
                bad = true;
            else
                version(3);
        }
    } else {
        for (std::size_t j = 2; j <= n; ++j) {
            const std::string_view word = w[j];
            if (word == "VERSION") {
                version(j + 1);
                continue;  // the word after VERSION is examined next as well
            }
            if (word == "BATCH" || word == "NONBATCH") {
                if (n == 4)
                    wrap_ = j + 1 <= n && w[j + 1] == "KELO";
                else
                    wrap_ = word == "NONBATCH";
                break;
            }
            bad = true;
            break;
        }
    }

    if (bad) {
        r.kind = ClientRequest::Kind::BadLogin;
        return r;
    }
    login_.assign(r.name);
    r.kind = ClientRequest::Kind::Login;
    return r;
}

ClientRequest ModelConversation::ReadDecision(std::string_view message) const {
    ClientRequest r;
    r.message = message;
    const std::size_t firstSpace = message.find(' ');
    if (firstSpace == std::string_view::npos) return r;  // no space: ignored, no reply
    if (message.substr(0, firstSpace) != "DECISION") {
        r.kind = ClientRequest::Kind::BadDecision;
        return r;
    }
    r.kind = ClientRequest::Kind::Decision;
    // Each key takes the number of the word after it, and every word is
    // looked at as a key; a key given twice keeps its last value, as the
    // boxes would, and a key without a value word is ignored.
    std::string_view key;
    bool haveKey = false;
    std::size_t start = firstSpace + 1;
    for (;;) {
        const std::size_t sp = message.find(' ', start);
        const std::string_view word =
            message.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
        if (haveKey) {
            if (key == "UI")
                r.decision.userInflow = ReadLeadingNumber(word);
            else if (key == "UO")
                r.decision.userOutflow = ReadLeadingNumber(word);
            else if (key == "EI")
                r.decision.envInflow = ReadLeadingNumber(word);
            else if (key == "EO")
                r.decision.envOutflow = ReadLeadingNumber(word);
        }
        key = word;
        haveKey = true;
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return r;
}

}  // namespace wendrick
