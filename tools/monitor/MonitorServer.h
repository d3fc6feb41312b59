// The monitor's HTTP server on Qt's HTTP server: each request is answered by
// a function of the request line (AnswerMonitorRequest over the latest
// statuses), written back as it is. Nothing else is served.
#pragma once

#include <QAbstractHttpServer>
#include <functional>

#include "tools/monitor/MonitorPage.h"

namespace wendrick {

class MonitorServer : public QAbstractHttpServer {
public:
    using Answer = std::function<HttpAnswer(const HttpRequestLine&)>;
    explicit MonitorServer(Answer answer, QObject* parent = nullptr);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    Answer answer_;
};

}  // namespace wendrick
