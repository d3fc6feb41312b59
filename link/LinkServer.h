// frmKELO: the model link's transport. Listens on TCP 9548 of the loopback
// interface (another address only when the experimenter asks for it), serves
// one client at a time, cuts received text into messages at a terminator
// character and sends replies ending in CR LF. Loaded once per process, never
// shown.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>

#include "core/Prompter.h"
#include "protocol/ModelProtocol.h"

namespace wendrick {

// Default port of the model link. WENDRICK_LINK_PORT overrides it, so tests
// and benchmarks can run beside a program that already holds 9548.
inline constexpr quint16 kLinkPort = 9548;
quint16 LinkPort();
// Empty when WENDRICK_LINK_PORT is unset or a port number 1..65535; otherwise
// a message naming the variable and its value.
std::string LinkPortProblem();

// A receive buffer past this size without a terminator drops the client.
inline constexpr qsizetype kMaxPendingBytes = 64 * 1024;
// A partial message that waits this long drops the client (tmrMsg), and a
// client that has not logged in this long after connecting (or after a
// reset) is dropped, so that nobody holds the one client slot for ever.
inline constexpr int kLinkTimeoutMs = 60000;
// kLinkTimeoutMs, or WENDRICK_LINK_TIMEOUT_MS when that is a positive number
// (tests shorten the wait with it).
int LinkTimeoutMs();
// The echo of an unfinished message keeps at most this many characters.
inline constexpr std::size_t kEchoedTextLimit = 200;

class LinkServer : public QObject, public LinkSender {
    Q_OBJECT
public:
    struct Hooks {
        // A complete message other than a bare QUIT.
        std::function<void(std::string&)> handleMessage;
        // A bare QUIT: EndRun, then the program ends.
        std::function<void()> quit;
        // The client went away or was dropped (not called on Unload).
        std::function<void()> clientLost;
        // The link cannot listen when it is loaded (the port is taken...): the
        // message says why. Without this hook, and when listening again after
        // a client left fails, the message is shown and the link stays closed.
        std::function<void(const std::string&)> cannotListen;
    };
    LinkServer(Prompter& prompter, Hooks hooks, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost),
               QObject* parent = nullptr);
    ~LinkServer() override;

    LinkState& state() { return state_; }
    bool Linked() const { return state_.Linked; }
    const std::string& Login() const { return state_.Login; }

    // Send step: CR LF appended; dropped silently while no client is linked.
    void SendLine(const std::string& text) override;
    // Forget the client and listen again.
    void ResetLink();
    // Unload: close the client's connection.
    void Unload();

private:
    void Listen();
    void onNewConnection();
    void onReadyRead();
    void onPartialTimeout();
    void onLoginTimeout();
    // Runs the login limit while the client is connected but not logged in.
    void WatchLogin();
    // A failed link: the message is shown first, then the client is dropped
    // (unless it went away, or another took its place, while the message was up).
    void ReportAndDropClient(const std::string& text);

    Prompter& prompter_;
    Hooks hooks_;
    LinkState state_;
    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QTimer tmrMsg_;
    QTimer loginTimer_;
    QHostAddress address_;
    bool listenedOnce_ = false;
    // While the failure message is shown, the failed client is neither read
    // nor written to.
    bool reportingFailure_ = false;
};

}  // namespace wendrick
