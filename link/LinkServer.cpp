#include "link/LinkServer.h"

#include <QHostAddress>

#include "core/EscapedText.h"
#include "protocol/Framing.h"

namespace wendrick {

namespace {
constexpr const char* kPortVariable = "WENDRICK_LINK_PORT";

bool ReadPort(quint16& port) {
    if (!qEnvironmentVariableIsSet(kPortVariable)) {
        port = kLinkPort;
        return true;
    }
    bool ok = false;
    const int value = qEnvironmentVariable(kPortVariable).trimmed().toInt(&ok);
    if (!ok || value < 1 || value > 65535) return false;
    port = static_cast<quint16>(value);
    return true;
}
}  // namespace

quint16 LinkPort() {
    quint16 port = kLinkPort;
    return ReadPort(port) ? port : kLinkPort;
}

std::string LinkPortProblem() {
    quint16 port = 0;
    if (ReadPort(port)) return {};
    return std::string(kPortVariable) + " has the value \"" +
           EscapeControlCharacters(qEnvironmentVariable(kPortVariable).toStdString(), kEchoedTextLimit) +
           "\", which is not a TCP port number (1 .. 65535)";
}

int LinkTimeoutMs() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("WENDRICK_LINK_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : kLinkTimeoutMs;
}

LinkServer::LinkServer(Prompter& prompter, Hooks hooks, const QHostAddress& address, QObject* parent)
    : QObject(parent), prompter_(prompter), hooks_(std::move(hooks)), address_(address) {
    setObjectName(QStringLiteral("frmKELO"));
    // The timer carries its given name, so it is found like the other timers.
    tmrMsg_.setParent(this);
    tmrMsg_.setObjectName(QStringLiteral("tmrMsg"));
    tmrMsg_.setSingleShot(true);
    tmrMsg_.setInterval(LinkTimeoutMs());
    connect(&tmrMsg_, &QTimer::timeout, this, &LinkServer::onPartialTimeout);
    loginTimer_.setSingleShot(true);
    loginTimer_.setInterval(LinkTimeoutMs());
    connect(&loginTimer_, &QTimer::timeout, this, &LinkServer::onLoginTimeout);
    connect(&server_, &QTcpServer::newConnection, this, &LinkServer::onNewConnection);
    Listen();
}

LinkServer::~LinkServer() { Unload(); }

void LinkServer::Listen() {
    server_.close();
    state_.Linked = false;
    if (server_.listen(address_, LinkPort())) {
        listenedOnce_ = true;
        return;
    }
    const std::string message = "The model link could not listen on " + address_.toString().toStdString() +
                                " TCP port " + std::to_string(LinkPort()) + ": " + server_.errorString().toStdString();
    // At load the program cannot work without its link; later (another
    // program took the port while a client was served) the run on screen
    // goes on without one.
    if (hooks_.cannotListen && !listenedOnce_)
        hooks_.cannotListen(message);
    else
        prompter_.tell(message);
}

void LinkServer::onNewConnection() {
    QTcpSocket* socket = server_.nextPendingConnection();
    if (!socket) return;
    if (client_) {  // one client at a time: a second connection is not served
        socket->abort();
        socket->deleteLater();
        return;
    }
    // While a client is connected the link does not listen.
    server_.close();
    client_ = socket;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A client whose host vanished is noticed and its slot freed.
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    state_.Linked = true;
    state_.DataRecv.clear();
    WatchLogin();
    connect(socket, &QTcpSocket::readyRead, this, &LinkServer::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket == client_) ResetLink();
    });
}

void LinkServer::onReadyRead() {
    QTcpSocket* socket = client_;
    if (!socket || reportingFailure_) return;
    const QByteArray data = socket->readAll();
    Frame frame =
        AppendAndFrame(state_.DataRecv, std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                       static_cast<std::size_t>(kMaxPendingBytes));
    if (frame.kind == Frame::Kind::Overflow) {
        // No unbounded memory from a peer: a client that never ends its message is dropped.
        ResetLink();
        return;
    }
    if (frame.kind == Frame::Kind::Partial) {
        // Wait for the rest, but not for ever.
        if (!state_.DataRecv.empty() && !tmrMsg_.isActive()) tmrMsg_.start();
        return;
    }
    tmrMsg_.stop();
    std::string& message = frame.message;
    if (message == "QUIT") {
        if (hooks_.quit) hooks_.quit();
        return;
    }
    state_.DataRecv.clear();
    if (hooks_.handleMessage) hooks_.handleMessage(message);
    // Whatever the handling did, the buffer starts empty for the next message.
    state_.DataRecv.clear();
    WatchLogin();
}

void LinkServer::WatchLogin() {
    if (!client_ || !state_.Login.empty()) {
        loginTimer_.stop();
        return;
    }
    // Runs from the connection (or the reset) on; bad logins do not restart it.
    if (!loginTimer_.isActive()) loginTimer_.start();
}

void LinkServer::onLoginTimeout() {
    if (client_ && state_.Login.empty()) ResetLink();
}

void LinkServer::onPartialTimeout() {
    if (state_.DataRecv.empty()) return;
    const unsigned char last = static_cast<unsigned char>(state_.DataRecv.back());
    // The client's text is shown cut short and with its control characters
    // escaped; the message box shows it as plain text.
    const std::string text = "Got *" + EscapeControlCharacters(state_.DataRecv, kEchoedTextLimit) +
                             "* with end character ascii value " + std::to_string(static_cast<int>(last));
    ReportAndDropClient(text);
}

void LinkServer::SendLine(const std::string& text) {
    if (!state_.Linked || !client_ || reportingFailure_) return;
    std::string line = text;
    line += "\r\n";
    const qint64 written = client_->write(line.data(), static_cast<qint64>(line.size()));
    if (written != static_cast<qint64>(line.size())) {
        const std::string err =
            std::to_string(static_cast<int>(client_->error())) + ": " + client_->errorString().toStdString();
        ReportAndDropClient(err);
        return;
    }
    client_->flush();
}

void LinkServer::ReportAndDropClient(const std::string& text) {
    const QPointer<QTcpSocket> failed = client_;
    reportingFailure_ = true;
    prompter_.tell(text);
    reportingFailure_ = false;
    if (client_ && client_ == failed) ResetLink();
}

void LinkServer::ResetLink() {
    const bool wasLinked = state_.Linked;
    tmrMsg_.stop();
    loginTimer_.stop();
    state_.Login.clear();
    state_.Linked = false;
    state_.DataRecv.clear();
    if (client_) {
        QTcpSocket* old = client_;
        client_ = nullptr;
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    Listen();
    if (wasLinked && hooks_.clientLost) hooks_.clientLost();
}

void LinkServer::Unload() {
    tmrMsg_.stop();
    loginTimer_.stop();
    if (client_) {
        client_->disconnect(this);
        client_->flush();
        client_->close();
    }
}

}  // namespace wendrick
