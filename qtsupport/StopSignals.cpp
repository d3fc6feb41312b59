/*
 * Turns a signal into a callback by way of a non-blocking pipe, which the handler and the
 * StopSignals object share through g_pipe. The constructor makes the pipe and its notifier before
 * it installs the handlers, and the destructor takes them down in the opposite order.
 */
#include "qtsupport/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>

namespace wendrick {

namespace {
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
    // write can change errno under the code that the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // Nothing else is safe here; a full pipe already holds a stop.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

StopSignals::StopSignals(std::function<void(int)> onStop, QObject* parent)
    : QObject(parent), onStop_(std::move(onStop)) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("wendrick: no clean stop on SIGINT/SIGTERM (pipe)");
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::onReadable);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
    // The default actions come back first, so that no late signal writes to a closed descriptor,
    // whose number may by then name another file.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    delete notifier_;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void StopSignals::onReadable() {
    // Takes one byte per activation; while more are waiting, the notifier fires again. SIGTERM
    // arrives as 15.
    unsigned char byte = 0;
    if (::read(g_pipe[0], &byte, 1) != 1) return;
    if (onStop_) onStop_(byte);
}

}  // namespace wendrick
