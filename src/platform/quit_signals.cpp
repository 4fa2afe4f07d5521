/*
 * Carries signals into the Qt event loop through a pipe: the handler writes one byte, the notifier
 * wakes `readSignals`, and the callback runs as ordinary code. The pipe must exist before the
 * handlers and outlast them.
 */
#include "platform/quit_signals.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace zelvon {

namespace {

// The write end of the pipe of the one instance; -1 while none is installed.
volatile sig_atomic_t quitSignalsPipe = -1;

void quitSignalsHandler(int signal) {
    // The write may change errno while the interrupted code is about to read it.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (quitSignalsPipe >= 0)
        (void)!::write(quitSignalsPipe, &number, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(std::function<void(int signal)> onSignal, QObject* parent)
    : QObject(parent)
    , _onSignal(std::move(onSignal)) {
    // Non-blocking at both ends: a full pipe cannot stall the handler, and `readSignals` returns
    // once the pipe is empty.
    if (::pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    quitSignalsPipe = _pipe[1];
    _notifier = new QSocketNotifier(_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { readSignals(); });
    struct sigaction action {};
    action.sa_handler = quitSignalsHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(handled); ++i)
        ::sigaction(handled[i], &action, &_previous[i]);
}

QuitSignals::~QuitSignals() {
    if (_pipe[0] < 0)
        return;
    // The old handlers return first, so none of ours can write to a closed descriptor.
    for (std::size_t i = 0; i < std::size(handled); ++i)
        ::sigaction(handled[i], &_previous[i], nullptr);
    quitSignalsPipe = -1;
    delete _notifier;
    ::close(_pipe[0]);
    ::close(_pipe[1]);
}

void QuitSignals::readSignals() {
    unsigned char numbers[16];
    for (;;) {
        const ssize_t got = ::read(_pipe[0], numbers, sizeof numbers);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        // One read may hold several signals; byte 15 reaches the callback as SIGTERM.
        for (ssize_t i = 0; i < got; ++i)
            if (_onSignal)
                _onSignal(numbers[i]);
    }
}

} // namespace zelvon
