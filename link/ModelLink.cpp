#include "link/ModelLink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEvent>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Errors of a send or a read that mean the client is gone.
bool ClientGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED || error == ETIMEDOUT ||
           error == EHOSTUNREACH || error == ENETUNREACH;
}

// "127.0.0.1:50312", "[::1]:50312": the far end of a connected socket.
std::string PeerName(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "an unknown address";
    const QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    quint16 port = 0;
    if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    const std::string text = host.toString().toStdString();
    const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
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

// The listening socket hands each accepted connection to the link as a plain
// descriptor: the link reads and writes it itself, one system call each.
class ModelLink::Listener : public QTcpServer {
public:
    explicit Listener(ModelLink& link) : link_(link) {}

protected:
    void incomingConnection(qintptr descriptor) override { link_.Adopt(descriptor); }

private:
    ModelLink& link_;
};

// A socket notifier that calls the link straight from its event: every
// message passes here, and a signal (two, in fact, with a guard) per message
// is work the link does not need.
class ModelLink::Notifier : public QSocketNotifier {
public:
    Notifier(int fd, Type type, ModelLink& link, void (ModelLink::*handler)())
        : QSocketNotifier(fd, type, &link), link_(link), handler_(handler) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose) return QSocketNotifier::event(e);
        (link_.*handler_)();
        return true;
    }

private:
    ModelLink& link_;
    void (ModelLink::*handler_)();
};

ModelLink::ModelLink(Edition edition, LinkHost& host, Prompter& prompter, const QHostAddress& address, QObject* parent)
    : QObject(parent),
      edition_(edition),
      host_(host),
      prompter_(prompter),
      conversation_(edition),
      server_(std::make_unique<Listener>(*this)),
      address_(address),
      readBuffer_(kMaxPendingBytes + 1) {
    setObjectName(QStringLiteral("frmKELO"));
    // The timer carries its given name, so it is found like the other timers.
    tmrMsg_.setParent(this);
    tmrMsg_.setObjectName(QStringLiteral("tmrMsg"));
    tmrMsg_.setSingleShot(true);
    tmrMsg_.setInterval(LinkTimeoutMs());
    connect(&tmrMsg_, &QTimer::timeout, this, &ModelLink::OnPartialTimeout);
    loginTimer_.setSingleShot(true);
    loginTimer_.setInterval(LinkTimeoutMs());
    connect(&loginTimer_, &QTimer::timeout, this, &ModelLink::OnLoginTimeout);
    Listen();
}

ModelLink::~ModelLink() { Unload(); }

void ModelLink::Listen() {
    server_->close();
    if (unloaded_) return;
    if (server_->listen(address_, LinkPort())) {
        listenedOnce_ = true;
        return;
    }
    const std::string message = "The model link could not listen on " + address_.toString().toStdString() +
                                " TCP port " + std::to_string(LinkPort()) + ": " + server_->errorString().toStdString();
    // At load the program cannot work without its link; later (another
    // program took the port while a client was served) the run on screen
    // goes on without one.
    if (!listenedOnce_)
        host_.OnCannotListen(message);
    else
        prompter_.tell(message);
}

void ModelLink::Adopt(qintptr descriptor) {
    const int fd = static_cast<int>(descriptor);
    if (fd_ >= 0 || unloaded_) {  // one client at a time: a second connection is not served
        ::close(fd);
        return;
    }
    // While a client is connected the link does not listen.
    server_->close();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client whose host vanished is noticed and its slot freed.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    fd_ = fd;
    ++client_;
    peer_ = PeerName(fd);
    dataRecv_.clear();
    heldInput_.clear();
    unsent_.clear();
    readNotifier_ = new Notifier(fd, QSocketNotifier::Read, *this, &ModelLink::OnReadable);
    writeNotifier_ = new Notifier(fd, QSocketNotifier::Write, *this, &ModelLink::OnWritable);
    writeNotifier_->setEnabled(false);
    WatchLogin();
}

std::size_t ModelLink::ReadArrived(bool& gone) {
    // Everything that has arrived is read as one piece, as the framing rule
    // expects: a read that fills the buffer is kept aside and reading goes on.
    gone = false;
    for (;;) {
        const ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), 0);
        if (n > 0) {
            if (static_cast<std::size_t>(n) < readBuffer_.size()) return static_cast<std::size_t>(n);
            heldInput_.append(readBuffer_.data(), readBuffer_.size());
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // 0: the client closed the connection; an error other than "nothing
        // more now" means it is gone as well.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) gone = true;
        return 0;
    }
}

void ModelLink::OnReadable() {
    if (fd_ < 0) return;
    bool gone = false;
    std::size_t n = ReadArrived(gone);
    do {
        answerSoon_ = false;
        TakeArrived(n, gone);
    } while (AwaitAnswer(n, gone));
}

void ModelLink::TakeArrived(std::size_t n, bool gone) {
    const unsigned long client = client_;
    if (blocked_ > 0 || !heldInput_.empty()) {
        // Kept for when the message in hand is done (or, if nothing is in
        // hand, taken in now with what came before it).
        heldInput_.append(readBuffer_.data(), n);
        if (blocked_ == 0) {
            TakeHeld();
        } else if (heldInput_.size() > kMaxPendingBytes && static_cast<unsigned char>(heldInput_.back()) > 13) {
            // The framing's limit holds for what waits as well.
            ResetLink();
            return;
        }
    } else if (n > 0) {
        Take(std::string_view(readBuffer_.data(), n));
    }
    if (gone && fd_ >= 0 && client_ == client) ResetLink();
}

bool ModelLink::AwaitAnswer(std::size_t& n, bool& gone) {
    if (!answerSoon_ || fd_ < 0 || blocked_ > 0 || !heldInput_.empty() || !unsent_.empty()) return false;
    answerSoon_ = false;
    // A short look, not a wait: the socket stays non-blocking and the time
    // is bounded, so timers and other events are late by at most that much.
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    do {
        n = ReadArrived(gone);
        if (n > 0 || gone || !heldInput_.empty()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void ModelLink::TakeHeld() {
    while (blocked_ == 0 && fd_ >= 0 && !heldInput_.empty()) {
        std::string data;
        data.swap(heldInput_);
        Take(data);
    }
}

void ModelLink::Take(std::string_view data) {
    const Frame frame = FrameReceived(dataRecv_, data, kMaxPendingBytes);
    if (frame.kind == Frame::Kind::Overflow) {
        // No unbounded memory from a peer: a client that never ends its message is dropped.
        ResetLink();
        return;
    }
    if (frame.kind == Frame::Kind::Partial) {
        // Wait for the rest, but not for ever.
        if (!dataRecv_.empty() && !partialTimed_) {
            tmrMsg_.start();
            partialTimed_ = true;
        }
        return;
    }
    StopPartialTimer();
    const unsigned long client = client_;
    Block();
    if (frame.message == "QUIT")
        host_.OnQuit();
    else
        Handle(frame.message);
    // Whatever the handling did, the buffer starts empty for the next message.
    if (client_ == client) dataRecv_.clear();
    Unblock();
    WatchLogin();
    // What arrived while the message was handled is taken in now, as if it
    // had just come.
    TakeHeld();
}

void ModelLink::Handle(std::string_view message) {
    const unsigned long client = client_;
    const ClientRequest request = conversation_.Read(message);
    switch (request.kind) {
        case ClientRequest::Kind::Ignored:
            return;
        case ClientRequest::Kind::Login:
            host_.OnLogin(request);
            return;
        case ClientRequest::Kind::BadLogin:
            host_.OnLogin(request);
            if (client_ == client) SendLine(BadLoginReply(request.message));
            return;
        case ClientRequest::Kind::Decision:
            if (host_.OnDecision(request.decision, request.message) == DecisionVerdict::Refused && client_ == client)
                SendLine(BadDecisionReply(edition_, request.message));
            return;
        case ClientRequest::Kind::BadDecision:
            SendLine(BadDecisionReply(edition_, request.message));
            return;
        case ClientRequest::Kind::Reset:
            dataRecv_.clear();
            host_.OnReset();
            if (client_ == client) SendLine(kResetReply);
            // Start-up begins again: replies are plain until the next login.
            conversation_.BeginStartup();
            return;
        case ClientRequest::Kind::Quit:
            host_.OnQuit();
            return;
    }
}

void ModelLink::Block() { ++blocked_; }

void ModelLink::Unblock() { --blocked_; }

void ModelLink::WatchLogin() {
    // The link keeps its own note of which limits run: it looks at them for
    // every message, and asking a timer costs more.
    if (fd_ < 0 || conversation_.loggedIn()) {
        if (loginTimed_) loginTimer_.stop();
        loginTimed_ = false;
        return;
    }
    // Runs from the connection (or the reset) on; bad logins do not restart it.
    if (!loginTimed_) loginTimer_.start();
    loginTimed_ = true;
}

void ModelLink::StopPartialTimer() {
    if (partialTimed_) tmrMsg_.stop();
    partialTimed_ = false;
}

void ModelLink::OnLoginTimeout() {
    loginTimed_ = false;
    if (fd_ >= 0 && !conversation_.loggedIn()) ResetLink();
}

void ModelLink::OnPartialTimeout() {
    partialTimed_ = false;
    if (fd_ < 0 || dataRecv_.empty()) return;
    const unsigned char last = static_cast<unsigned char>(dataRecv_.back());
    // The client's text is shown cut short and with its control characters
    // escaped; the message box shows it as plain text.
    const std::string text = "Got *" + EscapeControlCharacters(dataRecv_, kEchoedTextLimit) +
                             "* with end character ascii value " + std::to_string(static_cast<int>(last));
    ReportAndDropClient(text);
}

void ModelLink::SendLine(std::string_view text) {
    if (fd_ < 0 || reportingFailure_) return;
    line_.clear();
    if (conversation_.wrapsReplies()) line_ += '(';
    line_ += text;
    if (conversation_.wrapsReplies()) line_ += ')';
    SendBuilt();
}

void ModelLink::ReportState(const PeriodReport& report) {
    if (fd_ < 0 || reportingFailure_) return;
    line_.clear();
    if (conversation_.wrapsReplies()) line_ += '(';
    AppendStateText(line_, report);
    if (conversation_.wrapsReplies()) line_ += ')';
    SendBuilt();
}

void ModelLink::ReportRunOver() { SendLine(kRunOverReply); }

void ModelLink::RefuseDecision(std::string_view received) { SendLine(BadDecisionReply(edition_, received)); }

void ModelLink::SendBuilt() {
    line_ += "\r\n";
    if (!unsent_.empty()) {  // behind what the socket has not taken yet
        if (unsent_.size() + line_.size() > kMaxUnsentBytes) {
            DropNonReader();
            return;
        }
        unsent_ += line_;
        return;
    }
    std::size_t done = 0;
    while (done < line_.size()) {
        const ssize_t n = ::send(fd_, line_.data() + done, line_.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The client does not read: the rest goes out when it does.
            unsent_.assign(line_, done, std::string::npos);
            writeNotifier_->setEnabled(true);
            return;
        }
        SendFailed(n < 0 ? errno : EPIPE);
        return;
    }
}

void ModelLink::SendFailed(int error) {
    if (ClientGone(error)) {
        ResetLink();
        return;
    }
    ReportAndDropClient(std::to_string(error) + ": " + std::strerror(error));
}

void ModelLink::OnWritable() {
    if (fd_ < 0) return;
    while (!unsent_.empty()) {
        const ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            unsent_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        SendFailed(n < 0 ? errno : EPIPE);
        return;
    }
    writeNotifier_->setEnabled(false);
}

void ModelLink::DropNonReader() {
    // No message box: a client that does not read may be a remote one
    // (--listen) and no one need be at the screen; the run's end is
    // recorded as the client lost.
    std::fprintf(stderr, "Model link: the client at %s left more than %zu bytes of replies unread; it was dropped.\n",
                 peer_.c_str(), kMaxUnsentBytes);
    std::fflush(stderr);
    ResetLink();
}

void ModelLink::ReportAndDropClient(const std::string& text) {
    const unsigned long failed = client_;
    reportingFailure_ = true;
    Block();
    prompter_.tell(text);
    reportingFailure_ = false;
    Unblock();
    if (fd_ >= 0 && client_ == failed) {
        ResetLink();
        return;
    }
    TakeHeld();
}

void ModelLink::CloseClient() {
    if (fd_ < 0) return;
    // The notifiers go before their socket; they may be the ones whose
    // signal is being handled, so they are deleted later.
    for (QSocketNotifier* n : {readNotifier_, writeNotifier_}) {
        n->setEnabled(false);
        n->deleteLater();
    }
    readNotifier_ = writeNotifier_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    ++client_;
}

void ModelLink::ResetLink() {
    const bool wasLinked = fd_ >= 0;
    StopPartialTimer();
    if (loginTimed_) loginTimer_.stop();
    loginTimed_ = false;
    conversation_.ForgetClient();
    dataRecv_.clear();
    heldInput_.clear();
    unsent_.clear();
    CloseClient();
    peer_.clear();
    Listen();
    if (wasLinked) host_.OnClientLost();
}

void ModelLink::Unload() {
    StopPartialTimer();
    loginTimer_.stop();
    loginTimed_ = false;
    unloaded_ = true;
    if (fd_ >= 0 && !unsent_.empty()) (void)::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    unsent_.clear();
    CloseClient();
    server_->close();
}

}  // namespace wendrick
