// Soak of the model link: drives the real wendrick4 over loopback for a
// bounded time the way model clients written by researchers do, and checks
// afterwards that nothing was lost or corrupted.
//
// Traffic: BATCH runs back to back on a setup that changes from run to run,
// each under a login name of its own; junk between the decisions (random
// bytes, over-long lines, lone terminators, quoted messages, control
// characters, CR LF endings, a reset with a CR attached); runs ended by their
// last period, by a reset (right after a report or in the middle of a period),
// by a disconnect (in the middle of a period or between periods) or by an
// unterminated flood that makes the program drop the client, each followed by
// a reconnect and a new login; now and then a second client that tries to
// connect; idle clients that connect and say nothing (or only bad logins)
// until the program drops them; login names of 255 bytes (accepted) and of
// 256 to 60,000 bytes (refused); NONBATCH runs flooded with decisions while a
// period is on screen, each ended by a reset. The client knows which messages
// get a reply and which do not, and every read has a time-out, so it never
// waits for ever.
//
// Checks: every reply is the one the protocol gives; the program is alive at
// the end and answers a fresh login and decision; its resident memory did not
// keep growing; the period log has its header, 22 TAB-separated fields on
// every line, CR LF line ends, and for each run the periods 1, 2, 3 ... in
// order, one line for every period the client saw reported (a run cut short
// may hold one more, the period in flight), with the amount reported.
//
//   soak [--seconds S] [--seed N] [--port P] [--program PATH] [--help] [--version]
//   soak [seconds=60] [seed=time] [path/to/wendrick4]     (the same, by position)
//
// The program runs with its login limit shortened to kLoginLimitMs
// (WENDRICK_LINK_TIMEOUT_MS), so that idle clients are dropped quickly, on
// port P (default: a free one). After a message that gets no reply the
// client waits until the program has read it (the kernel's receive queue of
// the program's end is empty), so that the next message reaches the program
// in a read of its own. At the end it says how the program ended: its exit
// status, or the signal that ended it.
//
// Exit status 0 when every check passed, 2 for a wrong command line.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/BuildVersion.h"
#include "testsupport/ProgramUnderTest.h"

using namespace wendrick::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kReplyTimeoutMs = 5000;  // an expected reply that takes longer is a fault
constexpr int kLoginLimitMs = 1500;    // the program drops a client not logged in after this long

using Program = ProgramUnderTest;

// --- what the client expects ---

const std::string kBadDecisionHead =
    "Bad decision format. Format: [DECISION] [UI] <ui_value> [UO] <uo_value> EI <ei_value>EO <eo_value>Received:";
const std::string kBadLoginHead = "Bad login. Format: [ENTRY-ID] <id_name> [VERSION] [BATCH/NONBATCH] Received:";

// Replies of a KELO login come in parentheses; the checks look inside them.
std::string Unwrap(const std::string& line) {
    if (line.size() >= 2 && line.front() == '(' && line.back() == ')') return line.substr(1, line.size() - 2);
    return line;
}

std::string StripQuotes(const std::string& m) {
    if (m.size() >= 2 && m.front() == '"' && m.back() == '"') return m.substr(1, m.find('"', 1) - 1);
    return m;
}

// A parsed "STATE TIME t GOAL g AMOUNT a ..." reply.
struct StateReply {
    int time = -1;
    double amount = 0;
};
std::optional<StateReply> ParseState(const std::string& line) {
    std::istringstream in(line);
    std::string w[16];
    int n = 0;
    while (n < 16 && in >> w[n]) ++n;
    if (n != 15 || w[0] != "STATE" || w[1] != "TIME" || w[3] != "GOAL" || w[5] != "AMOUNT") return std::nullopt;
    StateReply r;
    r.time = std::atoi(w[2].c_str());
    r.amount = std::atof(w[6].c_str());
    return r;
}

// --- bookkeeping ---

struct Run {
    std::string name;
    int maxTrial = 0;
    std::string version = "BATCH";
    int reported = 0;               // periods whose state report the client received
    bool inFlight = false;          // cut while a decision was unanswered
    std::map<int, double> amounts;  // reported amount per period
    std::string end = "open";
};

struct Figures {
    long runs = 0, completed = 0, resets = 0, resetsMidPeriod = 0, disconnects = 0, disconnectsMidPeriod = 0,
         overflowDrops = 0, periods = 0, decisions = 0, endProgramReplies = 0, junk = 0, junkNoReply = 0, badLogins = 0,
         preLoginResets = 0, secondClients = 0, secondRefused = 0, secondClosed = 0, coalesced = 0, faults = 0,
         idleClients = 0, idleDropped = 0, longNames = 0, longNamesRefused = 0, floodRuns = 0, floodDecisions = 0,
         floodReports = 0, floodRefused = 0;
    std::map<std::string, long> junkKinds;
};

class Soak {
public:
    Soak(Program& p, const fs::path& dataDir, unsigned seed) : program_(p), dataDir_(dataDir), rng_(seed) {}

    void RunFor(std::chrono::seconds duration) {
        start_ = Clock::now();
        const auto end = start_ + duration;
        Reconnect();
        while (Clock::now() < end && program_.Running()) {
            OneRun();
            SampleMemory();
        }
    }
    bool FinalCheck();
    bool CheckLog();
    void Report(long hwmKb, const std::string& ending);
    void SendQuit() { client_.Send("QUIT\n"); }
    void Fault(const std::string& what) {
        ++f.faults;
        if (f.faults <= 20) std::fprintf(stderr, "FAULT: %s\n", what.c_str());
    }

    Figures f;
    std::vector<std::pair<double, long>> rssSamples;  // seconds since start, kB

private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    void SampleMemory() {
        const auto now = Clock::now();
        if (now - lastSample_ < std::chrono::milliseconds(500)) return;
        lastSample_ = now;
        const auto [rss, hwm] = program_.Memory();
        if (rss > 0) rssSamples.emplace_back(std::chrono::duration<double>(now - start_).count(), rss);
    }

    std::optional<std::string> Read() {
        auto line = client_.ReadLine(kReplyTimeoutMs);
        if (line) return Unwrap(*line);
        return std::nullopt;
    }
    // Sends and expects the reply to start with `head` (whole reply when `exact`).
    bool Expect(const std::string& message, const std::string& head, bool exact, std::string* got = nullptr) {
        client_.Send(message);
        const auto line = Read();
        if (!line) {
            Fault("no reply to " + Printable(message) + " (expected " + head + ")");
            return false;
        }
        if (got) *got = *line;
        const std::string unanswered = std::exchange(unanswered_, std::string());
        if (exact ? *line != head : line->rfind(head, 0) != 0) {
            if (exact && !unanswered.empty() && *line == WithUnansweredInFront(head, unanswered)) {
                ++f.coalesced;  // read together with the message before it
                return true;
            }
            Fault("reply " + Printable(*line) + " to " + Printable(message) + ", expected " + head);
            return false;
        }
        return true;
    }
    // A message that gets no reply may still be unread when the next one
    // arrives (a loaded machine): the link then reads both as one message, and
    // an error reply quotes both.
    static std::string WithUnansweredInFront(const std::string& reply, const std::string& unanswered) {
        const std::size_t at = reply.find("Received:");
        if (at == std::string::npos) return reply;
        return reply.substr(0, at + 9) + unanswered + reply.substr(at + 9);
    }
    static std::string Printable(const std::string& s) {
        std::string out;
        for (unsigned char c : s.substr(0, 120)) {
            if (c >= 32 && c < 127) {
                out += static_cast<char>(c);
            } else {
                char b[8];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            }
        }
        return s.size() > 120 ? out + "...(" + std::to_string(s.size()) + " bytes)" : out;
    }

    void WriteSetup(int maxTrial) {
        const int inDelay = Uniform(0, 3), outDelay = Uniform(0, 3);
        const double backOrder = inDelay == 1 ? 0 : Uniform(0, 4);
        const double forward = outDelay == 1 ? 0 : Uniform(0, 2);
        std::ostringstream s;
        s << "' soak setup\r\nMaxTrial = " << maxTrial << "\r\nInitialAmountInTank = " << Uniform(0, 8)
          << "\r\nGoalLinePoisition = " << Uniform(1, 9) << "\r\nInitialBackOrder = " << backOrder
          << "\r\nInitialForwardDischarge = " << forward << "\r\nMaxNumberOfAScenarioType = " << Uniform(1, 60)
          << "\r\ninFlowDelayValue = " << inDelay << "\r\ninFlowDelayLength = 0\r\noutFlowDelayValue = " << outDelay
          << "\r\noutFlowDelayLength = 0\r\n";
        const fs::path tmp = dataDir_ / "Setup.txt.new";
        std::ofstream(tmp, std::ios::binary) << s.str();
        fs::rename(tmp, dataDir_ / "Setup.txt");
    }

    // Sends a message that gets no reply and waits until the program has
    // read it: the link takes what arrives in one read as one message, so
    // the next message must not find this one still unread. False when a
    // reply came all the same.
    bool SendUnanswered(const std::string& m) {
        client_.Send(m);
        unanswered_ = m;
        if (!client_.TakenIn(kReplyTimeoutMs)) {
            Fault("the program did not read " + Printable(m) + " within " + std::to_string(kReplyTimeoutMs) + " ms");
            return true;
        }
        unanswered_.clear();
        return client_.Silent(0);
    }

    // A new connection (the program listens again shortly after a drop).
    void Reconnect() {
        client_.Close();
        unanswered_.clear();
        for (int i = 0; i < 250; ++i) {
            // A connection made while the program still let go of the last
            // client can be closed with the listening socket: try again.
            if (client_.Connect(program_.port()) && !client_.ClosedByPeer(100)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Fault("the program does not accept a new connection");
    }

    // Messages before a login: no-space junk (ignored) and bad logins.
    void PreLoginJunk() {
        if (Chance(0.3)) {
            const std::string m = Chance(0.5) ? "HELLO\n" : std::string("\x01\x7f\x1f", 3) + "\r";
            ++f.junk;
            ++f.junkNoReply;
            ++f.junkKinds["pre-login no space"];
            if (!SendUnanswered(m)) Fault("a reply to pre-login junk " + Printable(m));
        }
        if (Chance(0.2)) {
            const std::string m = "ENTRY-ID soak VERSION batch";
            ++f.badLogins;
            Expect(m + "\n", kBadLoginHead + m, true);
        }
        if (Chance(0.1)) {
            ++f.preLoginResets;
            Expect("SIMULATION RESET\n", "SIMULATION_RESETED", true);
        }
        if (Chance(0.05)) {
            // A name past 255 bytes, up to the 60,000 that once grew the log by 74 MB/s.
            const std::string m =
                "ENTRY-ID " + std::string(Chance(0.5) ? 256 : Uniform(257, 60000), 'n') + " VERSION BATCH";
            ++f.longNamesRefused;
            Expect(m + "\n", kBadLoginHead + m, true);
        }
    }

    // A client that connects and never logs in: it says nothing, or only
    // bad logins. The program drops it after the login limit and listens again.
    void IdleClient() {
        ++f.idleClients;
        client_.Close();
        Client idle;
        for (int i = 0; i < 250 && !idle.Connect(program_.port()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool talks = Chance(0.5);
        const auto deadline = Clock::now() + std::chrono::milliseconds(kLoginLimitMs + 10000);
        bool dropped = false;
        while (!dropped && Clock::now() < deadline) {
            if (talks) {
                idle.Send("ENTRY-ID idle VERSION batch\n");
                dropped = !idle.ReadLine(2000).has_value();
            } else {
                dropped = idle.ClosedByPeer(kLoginLimitMs + 10000);
            }
        }
        if (dropped)
            ++f.idleDropped;
        else
            Fault("an idle client was kept past the login limit");
        Reconnect();
    }

    // One junk message between decisions of a logged-in client.
    void Junk() {
        static const char kTerminators[] = {'\n', '\n', '\n', '\r', '\t', '\0', '\x0b', '\x0c', '\x01'};
        const char term = kTerminators[Uniform(0, sizeof kTerminators - 1)];
        std::string body, kind;
        switch (Uniform(0, 7)) {
            case 0: {  // random bytes, none of them a terminator
                kind = "random bytes";
                const int n = Uniform(1, 200);
                for (int i = 0; i < n; ++i) body += static_cast<char>(Uniform(14, 255));
                if (Chance(0.5)) body[Uniform(0, n - 1)] = ' ';
                break;
            }
            case 1: {  // over-long line, well below the link's 64 KB limit
                kind = "over-long line";
                const int n = Uniform(2000, 40000);
                body.reserve(n);
                for (int i = 0; i < n; ++i) body += static_cast<char>(Uniform(0, 9) ? Uniform('a', 'z') : ' ');
                break;
            }
            case 2:  // lone terminator: an empty message
                kind = "lone terminator";
                break;
            case 3: {  // quoted messages
                kind = "quoted";
                const char* options[] = {"\"HELLO THERE\"",   "\"\"",       "\"SIMULATION\"", "\"SIMULATION RESET\r\"",
                                         "\"DECISION\"x y\"", "\"A\" \"B\""};
                body = options[Uniform(0, 5)];
                break;
            }
            case 4: {  // control characters inside words
                kind = "control characters";
                const char* options[] = {"DECISION\x01 UI 1", "\x1b[2J UI 3", "\x7f \x7f", "UI\x1f 2 UO 1", "\x0e\x0f"};
                body = options[Uniform(0, 4)];
                break;
            }
            case 5:  // the CR trap: a reset with its CR still attached is no reset
                kind = "reset with CR";
                body = "SIMULATION RESET\r";
                break;
            case 6:  // words that are no decision
                kind = "not a decision";
                body = Chance(0.5) ? "HELLO THERE" : "decision UI 1 UO 1";
                break;
            default:  // a bare word
                kind = "single word";
                body = Chance(0.5) ? "DECISION" : "QUITTING";
                break;
        }
        // What the protocol makes of it once logged in; never a quit, reset or decision.
        const std::string seen = StripQuotes(body);
        if (body == "QUIT" || seen == "QUIT" || seen == "SIMULATION RESET") return;
        const bool spaced = seen.find(' ') != std::string::npos;
        if (spaced && seen.rfind("DECISION ", 0) == 0) return;
        ++f.junk;
        ++f.junkKinds[kind];
        if (!spaced) {
            ++f.junkNoReply;
            if (!SendUnanswered(body + term)) {
                const auto line = Read();
                Fault("a reply to junk without a space " + Printable(body) + ": " + Printable(line.value_or("")));
            }
            return;
        }
        Expect(body + term, kBadDecisionHead + seen, true);
    }

    std::string DecisionText() {
        std::ostringstream d;
        auto value = [&] {
            switch (Uniform(0, 9)) {
                case 0:
                    return std::string("abc");
                case 1:
                    return std::string("1e0");
                case 2:
                    return std::string("-0.5");
                default: {
                    char b[32];
                    std::snprintf(b, sizeof b, "%.3g", Uniform(0, 5000) / 1000.0);
                    return std::string(b);
                }
            }
        };
        d << "DECISION";
        for (const char* key : {"UI", "UO", "EI", "EO"})
            if (Chance(0.9)) d << ' ' << key << ' ' << value();
        if (d.str() == "DECISION") d << ' ';
        // Quoted (the quotes go once logged in), or ended by CR LF (the CR stays on
        // the last value word, which still reads as its number); not both: a
        // quoted message with a CR after its closing quote keeps its quotes.
        if (Chance(0.05)) return "\"" + d.str() + "\"\n";
        return d.str() + (Chance(0.1) ? "\r\n" : "\n");
    }

    // One decision whose state report (or END_PROGRAM) is awaited.
    bool Decide(Run& run) {
        const std::string text = DecisionText();
        ++f.decisions;
        client_.Send(text);
        const std::string unanswered = std::exchange(unanswered_, std::string());
        const auto line = Read();
        if (!line) {
            Fault("no reply to decision " + Printable(text) + " in period " + std::to_string(run.reported + 1) +
                  " of " + run.name);
            return false;
        }
        if (!unanswered.empty() && line->rfind(kBadDecisionHead + unanswered, 0) == 0) {
            ++f.coalesced;  // read as one with the junk before it: no period ran
            return true;
        }
        if (run.reported >= run.maxTrial) {
            if (*line == "END_PROGRAM") {
                ++f.endProgramReplies;
                return true;
            }
            Fault("after the last period: " + Printable(*line));
            return false;
        }
        const auto state = ParseState(*line);
        if (!state || state->time != run.reported + 1) {
            Fault("decision in period " + std::to_string(run.reported + 1) + " of " + run.name + " answered " +
                  Printable(*line));
            return false;
        }
        ++run.reported;
        ++f.periods;
        run.amounts[state->time] = state->amount;
        return true;
    }

    bool Login(Run& run) {
        const bool kelo = Chance(0.25);
        const std::string m = "ENTRY-ID " + run.name + " VERSION " + run.version + (kelo ? " KELO" : "");
        std::string reply;
        if (!Expect(m + "\n", "STATE TIME 0 ", false, &reply)) return false;
        if (!ParseState(reply)) Fault("initial state " + Printable(reply));
        return true;
    }

    void SecondClient() {
        ++f.secondClients;
        Client second;
        if (!second.Connect(program_.port())) {
            ++f.secondRefused;
        } else if (second.ClosedByPeer(2000)) {
            ++f.secondClosed;
        } else {
            Fault("a second client was connected and kept");
        }
    }

    void OneRun() {
        Run run;
        run.name = "soak" + std::to_string(runs_.size() + 1);
        if (Chance(0.05)) {
            ++f.longNames;
            run.name += std::string(255 - run.name.size(), 'n');  // the longest name accepted
        }
        run.maxTrial = Uniform(3, 40);
        if (Chance(0.03)) IdleClient();
        if (Chance(0.03)) {
            FloodRun(run);
            return;
        }
        WriteSetup(run.maxTrial);
        PreLoginJunk();
        ++f.runs;
        if (!Login(run)) {
            run.end = "login failed";
            runs_.push_back(run);
            Recover();
            return;
        }
        // How this run ends.
        const int pick = Uniform(0, 99);
        enum {
            Complete,
            ResetAfterReport,
            ResetMidPeriod,
            DropMidPeriod,
            DropBetween,
            Overflow
        } how = pick < 50   ? Complete
                : pick < 60 ? ResetAfterReport
                : pick < 70 ? ResetMidPeriod
                : pick < 85 ? DropMidPeriod
                : pick < 95 ? DropBetween
                            : Overflow;
        // A client that drops during the last period leaves a run that ends with
        // no client linked, and such a run ends the program (questionnaire, exit);
        // so a drop in the middle of a period never takes the last one.
        const int cutAt = how == Complete        ? run.maxTrial
                          : how == DropMidPeriod ? Uniform(0, run.maxTrial - 2)
                                                 : Uniform(0, run.maxTrial - 1);
        bool ok = true;
        while (ok && run.reported < cutAt) {
            if (Chance(0.3)) Junk();
            if (Chance(0.02)) SecondClient();
            ok = Decide(run);
            SampleMemory();
        }
        if (!ok) {
            run.end = "fault";
            runs_.push_back(run);
            Recover();
            return;
        }
        switch (how) {
            case Complete:
                // One decision too many is answered END_PROGRAM; then a reset.
                Decide(run);
                ++f.completed;
                ++f.resets;
                run.end = "completed";
                Expect("SIMULATION RESET\n", "SIMULATION_RESETED", true);
                break;
            case ResetAfterReport:
                // Straight after the report, while the period is still closing.
                ++f.resets;
                run.end = "reset right after a report";
                Expect("SIMULATION RESET\n", "SIMULATION_RESETED", true);
                break;
            case ResetMidPeriod: {
                ++f.resets;
                ++f.resetsMidPeriod;
                run.end = "reset mid-period";
                run.inFlight = true;
                const std::string d = DecisionText();
                client_.Send(d);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                client_.Send("SIMULATION RESET\n");
                // The period in flight may still report before the reset is read.
                auto line = Read();
                if (!line) {
                    Fault("no reply to a reset in the middle of a period");
                    break;
                }
                if (const auto state = ParseState(*line); state && state->time == run.reported + 1) {
                    ++run.reported;
                    ++f.periods;
                    run.amounts[state->time] = state->amount;
                    run.inFlight = false;
                    line = client_.ReadLine(1000);
                    if (!line) {
                        // Both messages were read as one (the framing looks only at the end
                        // of what has arrived): a decision whose last word ran on.
                        ++f.coalesced;
                        Expect("SIMULATION RESET\n", "SIMULATION_RESETED", true);
                        break;
                    }
                    line = Unwrap(*line);
                } else if (line->rfind(kBadDecisionHead, 0) == 0) {
                    // A quoted decision read as one with the reset keeps its quotes
                    // and is no decision: nothing ran, and the reset is still due.
                    ++f.coalesced;
                    run.inFlight = false;
                    Expect("SIMULATION RESET\n", "SIMULATION_RESETED", true);
                    break;
                }
                if (*line != "SIMULATION_RESETED")
                    Fault("reset in the middle of a period answered " + Printable(*line));
                break;
            }
            case DropMidPeriod:
                ++f.disconnects;
                ++f.disconnectsMidPeriod;
                run.end = "disconnect mid-period";
                run.inFlight = true;
                client_.Send(DecisionText());
                client_.Close();
                Reconnect();
                break;
            case DropBetween:
                ++f.disconnects;
                run.end = "disconnect";
                client_.Close();
                Reconnect();
                break;
            case Overflow: {
                // A message that never ends: the program drops the client.
                ++f.overflowDrops;
                ++f.disconnects;
                run.end = "overflow drop";
                std::string flood(100 * 1024, 'x');
                for (std::size_t i = 0; i < flood.size(); i += 97) flood[i] = ' ';
                client_.Send(flood);
                if (!client_.ClosedByPeer(kReplyTimeoutMs)) Fault("a 100 KB message without an end kept the client");
                Reconnect();
                break;
            }
        }
        runs_.push_back(run);
    }

    // A NONBATCH run: one decision starts a period that stays on screen for
    // seconds, and a flood of further decisions arrives meanwhile. Every one
    // is either held (and later reported as a period) or refused with the
    // bad-decision reply; a reset ends the run. Memory must not grow with it.
    void FloodRun(Run& run) {
        ++f.runs;
        ++f.floodRuns;
        run.version = "NONBATCH";
        run.maxTrial = 3;
        WriteSetup(run.maxTrial);
        if (!Login(run)) {
            run.end = "login failed";
            runs_.push_back(run);
            Recover();
            return;
        }
        run.end = "flood, then reset";
        run.inFlight = true;
        const int n = Uniform(20, 200);
        std::string padding;
        for (int i = 0; i < Uniform(0, 3000); ++i) padding += " X" + std::to_string(i % 10);
        // One every 10 ms, as the model that found the fault sent them; the
        // link may still read two as one message, which gets one reply.
        for (int i = 0; i < n; ++i) {
            client_.Send("DECISION UI 1 UO 0.5 EI 0.25 EO 0" + padding + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        f.floodDecisions += n;
        // The replies: state reports of the periods run (one every four seconds
        // or so), bad-decision replies for what was refused.
        auto take = [&](const std::string& reply) {
            if (reply.rfind(kBadDecisionHead, 0) == 0) {
                ++f.floodRefused;
                return;
            }
            if (reply == "END_PROGRAM") return;
            const auto state = ParseState(reply);
            if (!state || state->time != run.reported + 1) {
                Fault("flood reply " + Printable(reply));
                return;
            }
            ++run.reported;
            ++f.periods;
            ++f.floodReports;
            run.amounts[state->time] = state->amount;
            SampleMemory();
        };
        // Let the held decisions run for a while (at least one period's report
        // when one comes), then reset in the middle of it all.
        const auto until = Clock::now() + std::chrono::seconds(Uniform(3, 10));
        while (Clock::now() < until) {
            const auto line = client_.ReadLine(200);
            if (line) take(Unwrap(*line));
        }
        client_.Send("SIMULATION RESET\n");
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (;;) {
            const auto line = client_.ReadLine(5000);
            if (!line) {
                if (Clock::now() < deadline) continue;
                Fault("no reset reply after a flood of " + std::to_string(n) + " decisions");
                break;
            }
            const std::string reply = Unwrap(*line);
            if (reply == "SIMULATION_RESETED") break;
            take(reply);
        }
        runs_.push_back(run);
    }

    // After a fault: a clean slate on a new connection.
    void Recover() {
        Reconnect();
        client_.Send("SIMULATION RESET\n");
        while (client_.ReadLine(500)) {
        }
    }

    Program& program_;
    fs::path dataDir_;
    std::mt19937 rng_;
    Client client_;
    std::string unanswered_;  // the last message sent that gets no reply, if nothing followed it yet
    std::vector<Run> runs_;
    Clock::time_point start_, lastSample_;
};

bool Soak::FinalCheck() {
    // A fresh client after everything: connect, log in, run one period.
    client_.Close();
    Reconnect();
    Run run;
    run.name = "soak-final";
    run.maxTrial = 5;
    WriteSetup(run.maxTrial);
    const bool ok = Login(run) && Decide(run);
    run.end = "QUIT right after a report";
    runs_.push_back(run);
    if (!ok) Fault("the program does not answer a fresh login and decision");
    return ok;
}

bool Soak::CheckLog() {
    std::ifstream in(dataDir_ / "Data.txt", std::ios::binary);
    if (!in) {
        Fault("no Data.txt");
        return false;
    }
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < all.size()) {
        const std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) {
            Fault("Data.txt ends without CR LF");
            break;
        }
        lines.push_back(all.substr(pos, end - pos));
        pos = end + 2;
    }
    const long faultsBefore = f.faults;
    auto fields = [](const std::string& line) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        return out;
    };
    if (lines.empty() || lines[0].rfind("Subject\tVersion\tTrial\t", 0) != 0 || fields(lines[0]).size() != 22)
        Fault("Data.txt does not begin with the 22-column header");
    std::size_t i = 1;
    long lost = 0, extra = 0, checkedLines = 0;
    std::map<std::string, long> lostBy;
    for (const Run& run : runs_) {
        int expectTrial = 1;
        while (i < lines.size()) {
            const auto fl = fields(lines[i]);
            if (fl.size() != 22) {
                Fault("Data.txt line " + std::to_string(i + 1) + " has " + std::to_string(fl.size()) + " fields");
                ++i;
                continue;
            }
            if (fl[0] != run.name) break;
            ++checkedLines;
            if (fl[1] != run.version) Fault("Data.txt line " + std::to_string(i + 1) + ": Version " + fl[1]);
            if (std::atoi(fl[2].c_str()) != expectTrial)
                Fault("Data.txt line " + std::to_string(i + 1) + ": " + run.name + " period " + fl[2] + ", expected " +
                      std::to_string(expectTrial));
            const auto a = run.amounts.find(expectTrial);
            if (a != run.amounts.end() && std::fabs(std::atof(fl[12].c_str()) - a->second) > 0.0051)
                Fault("Data.txt line " + std::to_string(i + 1) + ": amount " + fl[12] + ", reported " +
                      std::to_string(a->second));
            ++expectTrial;
            ++i;
        }
        const int logged = expectTrial - 1;
        const int allowed = std::min(run.maxTrial, run.reported + (run.inFlight ? 1 : 0));
        if (logged < run.reported) {
            lost += run.reported - logged;
            lostBy[run.end] += run.reported - logged;
            Fault(run.name + " (" + run.end + "): " + std::to_string(run.reported) + " periods reported, " +
                  std::to_string(logged) + " logged");
        } else if (logged > allowed) {
            extra += logged - allowed;
            Fault(run.name + " (" + run.end + "): " + std::to_string(logged) + " periods logged, at most " +
                  std::to_string(allowed) + " expected");
        }
    }
    if (i < lines.size())
        Fault("Data.txt line " + std::to_string(i + 1) + " belongs to no run: " + lines[i].substr(0, 60));
    std::printf("period log:          %zu lines (%ld checked against runs), %ld reported periods missing, %ld extra\n",
                lines.size(), checkedLines, lost, extra);
    for (const auto& [end, n] : lostBy)
        std::printf("                     %ld reported periods missing in runs ended by: %s\n", n, end.c_str());
    return f.faults == faultsBefore;
}

void Soak::Report(long hwmKb, const std::string& ending) {
    std::printf(
        "runs:                %ld (%ld completed, %ld reset, %ld of them mid-period, %ld cut by a disconnect)\n",
        f.runs, f.completed, f.resets - f.completed, f.resetsMidPeriod, f.disconnects);
    std::printf("periods:             %ld reported, %ld decisions sent, %ld END_PROGRAM replies\n", f.periods,
                f.decisions, f.endProgramReplies);
    std::printf("junk messages:       %ld (%ld without a reply), %ld bad logins, %ld resets before login\n", f.junk,
                f.junkNoReply, f.badLogins, f.preLoginResets);
    for (const auto& [kind, n] : f.junkKinds) std::printf("                     %6ld %s\n", n, kind.c_str());
    std::printf("disconnects:         %ld (%ld mid-period, %ld dropped by the program for a 100 KB unended message)\n",
                f.disconnects, f.disconnectsMidPeriod, f.overflowDrops);
    std::printf("second clients:      %ld tried (%ld refused, %ld closed at once)\n", f.secondClients, f.secondRefused,
                f.secondClosed);
    std::printf("coalesced messages:  %ld (two messages read as one: a decision and a reset, junk and the next)\n",
                f.coalesced);
    std::printf("idle clients:        %ld (%ld dropped by the login limit)\n", f.idleClients, f.idleDropped);
    std::printf("long names:          %ld runs under 255-byte names, %ld longer names refused\n", f.longNames,
                f.longNamesRefused);
    std::printf("NONBATCH floods:     %ld runs, %ld decisions sent, %ld periods reported, %ld refused\n", f.floodRuns,
                f.floodDecisions, f.floodReports, f.floodRefused);
    long early = 0, late = 0;
    if (!rssSamples.empty()) {
        auto median = [](std::vector<long> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? 0L : v[v.size() / 2];
        };
        const double total = rssSamples.back().first;
        std::vector<long> a, b;
        for (const auto& [t, kb] : rssSamples) {
            if (t >= 0.2 * total && t < 0.4 * total) a.push_back(kb);
            if (t >= 0.8 * total) b.push_back(kb);
        }
        early = median(a);
        late = median(b);
    }
    std::printf(
        "memory:              peak (VmHWM) %.1f MB; resident %.1f MB at 20-40%% of the time, %.1f MB in the "
        "last 20%% (%zu samples)\n",
        hwmKb / 1024.0, early / 1024.0, late / 1024.0, rssSamples.size());
    if (early > 0 && late > early + early / 4 + 8 * 1024)
        Fault("resident memory grew from " + std::to_string(early) + " kB to " + std::to_string(late) + " kB");
    std::printf("end after QUIT:      %s\n", ending.c_str());
    std::printf("faults:              %ld\n", f.faults);
}

}  // namespace

namespace {

int Usage(const char* why, int status) {
    std::fprintf(status ? stderr : stdout,
                 "%s%susage: soak [--seconds S] [--seed N] [--port P] [--program PATH] [--help] [--version]\n"
                 "       soak [seconds] [seed] [path/to/wendrick4]\n"
                 "  S     how long the soak runs (default 60 s)\n"
                 "  N     the seed of its choices (default: the time)\n"
                 "  P     the port of the program's model link (default: a free one)\n"
                 "  PATH  the program (default: this build's wendrick4)\n",
                 why, *why ? "\n" : "");
    return status;
}

// A whole number in [lo, hi], or nothing.
std::optional<long> Whole(const std::string& text, long lo, long hi) {
    long v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 60, port = 0;
    unsigned seed = static_cast<unsigned>(std::time(nullptr));
    std::string exe = std::string(WENDRICK_BIN_DIR) + "/wendrick4";
    int position = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return Usage("", 0);
        if (a == "--version") {
            std::printf("%s\n", wendrick::VersionLine("soak").c_str());
            return 0;
        }
        const bool named = a == "--seconds" || a == "--seed" || a == "--port" || a == "--program";
        if (a.rfind("--", 0) == 0 && !named) return Usage(("unknown option " + a).c_str(), 2);
        if (named && i + 1 >= argc) return Usage((a + " needs a value").c_str(), 2);
        const std::string what = named ? a : position == 0 ? "--seconds" : position == 1 ? "--seed" : "--program";
        const std::string value = named ? argv[++i] : a;
        if (!named && ++position > 3) return Usage(("one argument too many: " + a).c_str(), 2);
        if (what == "--program") {
            exe = value;
            continue;
        }
        const long hi = what == "--port" ? 65535 : what == "--seed" ? 4294967295L : 1000000;
        const std::optional<long> v = Whole(value, what == "--seed" ? 0 : 1, hi);
        if (!v) return Usage((what + " needs a whole number, got \"" + value + "\"").c_str(), 2);
        if (what == "--seconds") seconds = *v;
        if (what == "--seed") seed = static_cast<unsigned>(*v);
        if (what == "--port") port = *v;
    }
    const fs::path dir = fs::temp_directory_path() / ("wendrick-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("soak of %s for %ld s, seed %u, data folder %s\n", exe.c_str(), seconds, seed, dir.c_str());
    std::fflush(stdout);

    ProgramOptions options;
    options.port = static_cast<int>(port);
    options.stderrPath = (dir / "stderr.txt").string();
    options.environment = {{"WENDRICK_LINK_TIMEOUT_MS", std::to_string(kLoginLimitMs)}};
    Program program(exe, dir, options);
    std::printf("program listening on port %d\n", program.port());
    std::fflush(stdout);
    Soak soak(program, dir, seed);
    const auto t0 = Clock::now();
    soak.RunFor(std::chrono::seconds(seconds));
    const double ran = std::chrono::duration<double>(Clock::now() - t0).count();

    if (!program.Running()) soak.Fault("the program ended during the soak: " + program.HowItEnded());
    const bool alive = program.Running() && soak.FinalCheck();
    const long hwm = program.Memory().second;
    // QUIT ends the program; its log is complete then.
    soak.SendQuit();
    const int exitCode = program.WaitForExit(10000);
    const std::string ending = program.HowItEnded();
    if (alive && exitCode != 0) soak.Fault("QUIT did not end the program cleanly (" + ending + ")");
    std::printf("ran:                 %.1f s; program alive at the end and answering a fresh login: %s\n", ran,
                alive ? "yes" : "NO");
    soak.CheckLog();
    soak.Report(hwm, ending);

    std::ifstream err(dir / "stderr.txt");
    std::string line;
    int errLines = 0;
    while (std::getline(err, line)) {
        if (errLines < 5) std::printf("program stderr:      %s\n", line.substr(0, 150).c_str());
        ++errLines;
    }
    std::printf("program stderr:      %d lines\n", errLines);
    if (soak.f.faults == 0)
        fs::remove_all(dir);
    else
        std::printf("data folder kept:    %s\n", dir.c_str());
    return soak.f.faults == 0 ? 0 : 1;
}
