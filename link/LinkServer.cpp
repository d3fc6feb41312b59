#include "link/LinkServer.h"

#include <QHostAddress>

#include "protocol/Framing.h"

namespace wendrick {

quint16 LinkPort() {
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("WENDRICK_LINK_PORT", &ok);
    return ok && port > 0 && port < 65536 ? static_cast<quint16>(port) : kLinkPort;
}

LinkServer::LinkServer(Prompter& prompter, Hooks hooks, QObject* parent)
    : QObject(parent), prompter_(prompter), hooks_(std::move(hooks)) {
    setObjectName(QStringLiteral("frmKELO"));
    tmrMsg_.setSingleShot(true);
    tmrMsg_.setInterval(kPartialMessageTimeoutMs);
    connect(&tmrMsg_, &QTimer::timeout, this, &LinkServer::onPartialTimeout);
    connect(&server_, &QTcpServer::newConnection, this, &LinkServer::onNewConnection);
    Listen();
}

LinkServer::~LinkServer() { Unload(); }

void LinkServer::Listen() {
    server_.close();
    state_.Linked = false;
    if (!server_.listen(QHostAddress::Any, LinkPort()))
        prompter_.tell("The model link could not listen on TCP port " + std::to_string(LinkPort()) + ": " +
                       server_.errorString().toStdString());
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
    state_.Linked = true;
    state_.DataRecv.clear();
    connect(socket, &QTcpSocket::readyRead, this, &LinkServer::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket == client_) ResetLink();
    });
}

void LinkServer::onReadyRead() {
    QTcpSocket* socket = client_;
    if (!socket) return;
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
}

void LinkServer::onPartialTimeout() {
    if (state_.DataRecv.empty()) return;
    const unsigned char last = static_cast<unsigned char>(state_.DataRecv.back());
    const std::string text =
        "Got *" + state_.DataRecv + "* with end character ascii value " + std::to_string(static_cast<int>(last));
    state_.DataRecv.clear();
    ResetLink();
    prompter_.tell(text);
}

void LinkServer::SendLine(const std::string& text) {
    if (!state_.Linked || !client_) return;
    std::string line = text;
    line += "\r\n";
    const qint64 written = client_->write(line.data(), static_cast<qint64>(line.size()));
    if (written != static_cast<qint64>(line.size())) {
        const std::string err =
            std::to_string(static_cast<int>(client_->error())) + ": " + client_->errorString().toStdString();
        ResetLink();
        prompter_.tell(err);
        return;
    }
    client_->flush();
}

void LinkServer::ResetLink() {
    const bool wasLinked = state_.Linked;
    tmrMsg_.stop();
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
    if (client_) {
        client_->disconnect(this);
        client_->flush();
        client_->close();
    }
}

}  // namespace wendrick
