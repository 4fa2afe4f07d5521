// The requests of the system to end the program (SIGTERM, SIGINT, SIGHUP) taken to the program's own way out, so
// that it ends as when the user quits: the bridge file goes, secrets are wiped. The signal handler only writes the
// signal's number to a pipe, all that a handler may safely do; the event loop reads it and calls onSignal.
#pragma once

#include <csignal>
#include <functional>
#include <iterator>

#include <QObject>

class QSocketNotifier;

namespace zelvon {

class QuitSignals : public QObject {
public:
    // The signals it takes.
    static constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM};

    // Installs the handlers; one instance at a time.
    explicit QuitSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    // Puts the handlers back that were there before.
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    void readSignals();

    std::function<void(int)> _onSignal;
    int _pipe[2] = {-1, -1};
    struct sigaction _previous[std::size(handled)] = {};
    QSocketNotifier* _notifier = nullptr;
};

} // namespace zelvon
