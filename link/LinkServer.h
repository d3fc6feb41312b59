// frmKELO: the model link's transport. Listens on TCP 9548, serves one client
// at a time, cuts received text into messages at a terminator character and
// sends replies ending in CR LF. Loaded once per process, never shown.
#pragma once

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

// A receive buffer past this size without a terminator drops the client.
inline constexpr qsizetype kMaxPendingBytes = 64 * 1024;
// A partial message that waits this long drops the client (tmrMsg).
inline constexpr int kPartialMessageTimeoutMs = 60000;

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
    };
    LinkServer(Prompter& prompter, Hooks hooks, QObject* parent = nullptr);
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

    Prompter& prompter_;
    Hooks hooks_;
    LinkState state_;
    QTcpServer server_;
    QPointer<QTcpSocket> client_;
    QTimer tmrMsg_;
};

}  // namespace wendrick
