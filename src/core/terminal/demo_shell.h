// The demo mode's transport: a small imitation of a Linux shell that runs entirely on the device. It edits the
// line itself, runs a fixed set of commands with canned output, has two commands that keep printing until
// Ctrl+C, pauses on Ctrl+S and resumes on Ctrl+Q, completes with Tab and recalls its history with the arrows.
#pragma once

#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include <chrono>
#endif
#include <functional>
#include <vector>

#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include "base/clock.h"
#endif
#include "core/records/vault_item.h"
#include "core/terminal/terminal_transport.h"

namespace zelvon {

class DemoShellTransport : public TerminalTransport {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kBannerDelay{500};
    static constexpr std::chrono::milliseconds kTailInterval{600};
    static constexpr std::chrono::milliseconds kPingInterval{700};

    explicit DemoShellTransport(Server server, Clock* clock = nullptr, QObject* parent = nullptr);
    ~DemoShellTransport() override;

    // Prints the banner and the prompt after half a second; never fails.
    QCoro::Task<> connect(int columns, int rows) override;
    void write(std::string_view bytes) override;
    void resize(int columns, int rows) override;
    void close() override;

    const QString& line() const { return _line; }
    const std::vector<QString>& history() const { return _history; }
    bool isCommandRunning() const { return _running; }
    bool isPaused() const { return _paused; }

    // The command names that help lists and Tab completes, in order.
    static const std::vector<QString>& commandNames();

private:
    void print(const QString& text);
    QString prompt() const;
    void redraw();
    void recall(int delta);
    void complete();
    void handleKey(char32_t key);
    void runCommand(const QString& command);
    void startRepeating(std::chrono::milliseconds interval);
    void scheduleTick();
    void stopCommand();
    QString commandOutput(const QString& name, const QString& arguments, bool& handled);

    Server _server;
    Clock& _clock;
    QString _line;
    std::vector<QString> _history;
    std::size_t _historyCursor = 0;
    bool _running = false;
    TimerHandle _timer;
    std::function<void()> _tick;
    std::chrono::milliseconds _interval{0};
    QString _pendingText;
    bool _paused = false;
    QString _held;
    bool _closed = false;
};

} // namespace zelvon
