// frmKELO: the model link. One object owns all of it: the listening socket on
// TCP 9548 of the loopback interface (another address only when the
// experimenter asks for it), the one client it serves at a time, the framing
// of received text into messages, the protocol's state (who is logged in,
// whether replies are wrapped), the link's two time limits, and the replies.
// The program sees a few typed calls (LinkHost) and sends the reports of its
// run through a few verbs. Loaded once per process, never shown.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Edition.h"
#include "core/Prompter.h"
#include "protocol/ModelProtocol.h"
#include "simulation/PeriodCycle.h"

class QSocketNotifier;
class QTcpServer;

namespace wendrick {

// Default port of the model link. WENDRICK_LINK_PORT overrides it, so tests
// and benchmarks can run beside a program that already holds 9548.
inline constexpr quint16 kLinkPort = 9548;
quint16 LinkPort();
// Empty when WENDRICK_LINK_PORT is unset or a port number 1..65535; otherwise
// a message naming the variable and its value.
std::string LinkPortProblem();

// Text pending past this size without a terminator drops the client.
inline constexpr std::size_t kMaxPendingBytes = 64 * 1024;
// A partial message that waits this long drops the client (tmrMsg), and a
// client that has not logged in this long after connecting (or after a
// reset) is dropped, so that nobody holds the one client slot for ever.
inline constexpr int kLinkTimeoutMs = 60000;
// kLinkTimeoutMs, or WENDRICK_LINK_TIMEOUT_MS when that is a positive number
// (tests shorten the wait with it).
int LinkTimeoutMs();
// The echo of an unfinished message keeps at most this many characters.
inline constexpr std::size_t kEchoedTextLimit = 200;
// Replies the client has not read, held by the link beyond what the socket
// took, past this size drop the client: one that never reads cannot grow
// the program's memory without end.
inline constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;
// How long the link looks for a BATCH client's next message after a report
// before it goes back to the event loop (ModelLink::ExpectAnswerSoon).
inline constexpr std::chrono::microseconds kAnswerWait{100};

// What the model link asks of the program. Each call comes from the handling
// of one message; the link sends the replies the protocol gives for it
// (refusals, the reset's confirmation), the program the reports of its run.
class LinkHost {
public:
    virtual ~LinkHost() = default;
    // A login with a name word, accepted (kind Login) or refused (BadLogin):
    // the name goes into the login screen's name box and the run mode changes
    // as the login asked, either way. An accepted login starts a run under
    // the name; its initial state goes out through ModelLink::ReportState.
    virtual void OnLogin(const ClientRequest& login) = 0;
    // A logged-in client's decision; Refused gets the bad-decision reply.
    virtual DecisionVerdict OnDecision(const Decision& decision, std::string_view received) = 0;
    // SIMULATION RESET: the run is discarded and start-up begins again.
    virtual void OnReset() = 0;
    // QUIT (bare, or quoted from a logged-in client): the program ends.
    virtual void OnQuit() = 0;
    // The connected client went away or was dropped.
    virtual void OnClientLost() = 0;
    // The link cannot listen when it is loaded (the port is taken...).
    virtual void OnCannotListen(const std::string& message) = 0;
};

class ModelLink : public QObject {
    Q_OBJECT
public:
    ModelLink(Edition edition, LinkHost& host, Prompter& prompter,
              const QHostAddress& address = QHostAddress(QHostAddress::LocalHost), QObject* parent = nullptr);
    ~ModelLink() override;

    // A client is connected.
    bool linked() const { return fd_ >= 0; }
    // The connected client's address and port ("127.0.0.1:50312"), or empty.
    const std::string& peer() const { return peer_; }
    // A client is logged in, and its name.
    bool loggedIn() const { return linked() && conversation_.loggedIn(); }
    const std::string& login() const { return conversation_.login(); }
    // wendrick4 after a login that asked for it: replies in parentheses.
    bool wrapsReplies() const { return conversation_.wrapsReplies(); }

    // The reports of the run, sent while a client is connected (dropped
    // silently otherwise): a state message, the end of the run, a decision
    // refused after it was held.
    void ReportState(const PeriodReport& report);
    void ReportRunOver();
    void RefuseDecision(std::string_view received);
    // A BATCH client answers a report at once. After this, once the message
    // in hand is done, the link looks for the client's next message for a
    // short while (kAnswerWait) before it goes back to the event loop, so
    // that the message is read without the loop's sleep and wake-up; what
    // arrives is taken in as any message.
    void ExpectAnswerSoon() { answerSoon_ = true; }

    // Forget the client and listen again.
    void ResetLink();
    // Unload: the client's connection is closed; the link serves no one more.
    void Unload();

private:
    class Listener;
    class Notifier;

    void Listen();
    void Adopt(qintptr descriptor);
    void OnReadable();
    void OnWritable();
    // Reads everything that has arrived: the bytes of the last read lie in
    // readBuffer_ (their number is returned), those of full reads before it
    // in heldInput_. `gone`: the client closed the connection or failed.
    std::size_t ReadArrived(bool& gone);
    // Takes in what ReadArrived() read: `n` bytes in readBuffer_, `gone`.
    void TakeArrived(std::size_t n, bool gone);
    // After ExpectAnswerSoon(): reads what arrives within kAnswerWait (as
    // ReadArrived); false when nothing came or no wait was asked for.
    bool AwaitAnswer(std::size_t& n, bool& gone);
    // Frames `data` and handles a complete message.
    void Take(std::string_view data);
    // Takes in what arrived while taking in was blocked.
    void TakeHeld();
    void Handle(std::string_view message);
    // One line to the client: the text, in parentheses when the login asked
    // for it, and CR LF, in one write.
    void SendLine(std::string_view text);
    void SendBuilt();
    // The client left more than kMaxUnsentBytes of replies unread: it is
    // dropped, with a line on standard error naming it.
    void DropNonReader();
    void OnPartialTimeout();
    void OnLoginTimeout();
    // Runs the login limit while the client is connected but not logged in.
    void WatchLogin();
    void StopPartialTimer();
    // A failed link: the message is shown first, then the client is dropped
    // (unless it went away, or another took its place, while the message was up).
    void ReportAndDropClient(const std::string& text);
    // A send that failed with `error`: the client gone is a lost client,
    // anything else is reported and the client dropped.
    void SendFailed(int error);
    void CloseClient();
    // While a message is handled or a failure is shown (either may run a
    // nested event loop), no further message is taken in; what arrives
    // meanwhile is read and kept for afterwards, so that a client that goes
    // away is still noticed at once.
    void Block();
    void Unblock();

    Edition edition_;
    LinkHost& host_;
    Prompter& prompter_;
    ModelConversation conversation_;
    std::unique_ptr<QTcpServer> server_;
    QHostAddress address_;
    int fd_ = -1;               // the client's socket, or -1
    unsigned long client_ = 0;  // counts the clients, to tell one from the next
    QSocketNotifier* readNotifier_ = nullptr;
    QSocketNotifier* writeNotifier_ = nullptr;
    std::string dataRecv_;          // text received since the last complete message
    std::string heldInput_;         // text that arrived while taking in was blocked
    std::vector<char> readBuffer_;  // one read's bytes
    std::string line_;              // the line being sent (its capacity kept)
    std::string unsent_;            // what the socket did not take yet (at most kMaxUnsentBytes)
    std::string peer_;              // the client's address and port
    QTimer tmrMsg_;
    QTimer loginTimer_;
    bool partialTimed_ = false;  // tmrMsg runs
    bool loginTimed_ = false;    // loginTimer_ runs
    int blocked_ = 0;
    bool listenedOnce_ = false;
    bool reportingFailure_ = false;
    bool unloaded_ = false;
    bool answerSoon_ = false;  // ExpectAnswerSoon() since the last read
};

}  // namespace wendrick
