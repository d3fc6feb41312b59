// SIGINT and SIGTERM as events of the event loop: the signal handler only
// writes the signal's number into a pipe, and a socket notifier on the pipe
// hands it to `onStop` on the user-interface thread, where the run can be
// closed as on QUIT. One instance per process.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace wendrick {

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void(int)> onStop, QObject* parent = nullptr);
    ~StopSignals() override;

private:
    void onReadable();

    std::function<void(int)> onStop_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace wendrick
