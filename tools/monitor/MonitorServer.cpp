/*
 * Turns each HTTP request into a plain HttpRequestLine, hands it to the answer function given at
 * construction, and writes back the HttpAnswer it returns. handleRequest fills in method, path and
 * host, then sends status, headers and body in that order. It does not judge paths, methods or
 * hosts itself: refusing one is up to the function, which says so through the status it returns.
 */
#include "tools/monitor/MonitorServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>

namespace wendrick {

namespace {

// handleRequest compares the result with "HEAD", so that spelling must stay. A method without a
// case here becomes "UNKNOWN", never an empty string.
std::string MethodName(QHttpServerRequest::Method m) {
    switch (m) {
        case QHttpServerRequest::Method::Get:
            return "GET";
        case QHttpServerRequest::Method::Head:
            return "HEAD";
        case QHttpServerRequest::Method::Post:
            return "POST";
        case QHttpServerRequest::Method::Put:
            return "PUT";
        case QHttpServerRequest::Method::Delete:
            return "DELETE";
        case QHttpServerRequest::Method::Options:
            return "OPTIONS";
        case QHttpServerRequest::Method::Patch:
            return "PATCH";
        case QHttpServerRequest::Method::Connect:
            return "CONNECT";
        case QHttpServerRequest::Method::Trace:
            return "TRACE";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

MonitorServer::MonitorServer(Answer answer, QObject* parent)
    : QAbstractHttpServer(parent), answer_(std::move(answer)) {}

bool MonitorServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpRequestLine line;
    line.method = MethodName(request.method());
    // The path as sent, still percent-encoded: only "/" and "/status.json" match.
    line.path = request.url().path(QUrl::FullyEncoded).toStdString();
    line.host = request.value("Host").toStdString();
    const HttpAnswer a = answer_(line);
    QHttpServerResponder responder = makeResponder(request, socket);
    // The status line has to go out first, then the headers, then the body: that is the order of
    // an HTTP answer on the wire.
    responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(a.status));
    responder.writeHeader("Content-Type", QByteArray::fromStdString(a.contentType));
    for (const auto& [name, value] : a.headers)
        responder.writeHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    // A HEAD answer carries no body, and no length for one.
    if (line.method != "HEAD")
        responder.writeHeader("Content-Length", QByteArray::number(static_cast<qulonglong>(a.body.size())));
    responder.writeBody(QByteArray::fromStdString(a.body));
    // True tells Qt the request is dealt with; on false it would go on to missingHandler and
    // answer a second time.
    return true;
}

void MonitorServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    makeResponder(request, socket).write(QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace wendrick
