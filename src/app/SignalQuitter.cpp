/*
 * Carries SIGINT and SIGTERM out of the signal handler through a socket pair into the Qt event
 * loop, where the signal number is emitted as quitRequested.
 */
#include "app/SignalQuitter.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo {

namespace {
int g_signalFds[2] = {-1, -1};

// write() is async-signal-safe; emitting a Qt signal from here would not be.
void onSignal(int number) {
    const char byte = static_cast<char>(number);
    [[maybe_unused]] auto written = ::write(g_signalFds[0], &byte, 1);
}
} // namespace

SignalQuitter::SignalQuitter(QObject *parent) : QObject(parent) {
    // If no socket pair can be made, the handlers are not installed either and both signals keep
    // their previous action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return;
    m_notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(g_signalFds[1], &byte, 1) == 1)
            emit quitRequested(byte);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

SignalQuitter::~SignalQuitter() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

} // namespace vexlo
