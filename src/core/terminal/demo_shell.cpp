/*
 * Imitates an interactive shell by turning keystrokes into edits of one line and canned output.
 * write decodes the bytes and passes arrow keys to recall and other keys to handleKey, which edits
 * _line or, on Enter, gives it to runCommand. Simple commands answer through commandOutput and
 * print a prompt at once; ping and tail install _tick and repeat on the clock until Ctrl+C or
 * close. Text for the terminal goes through print, which holds it back while output is paused.
 */
#include "core/terminal/demo_shell.h"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>

#include "core/terminal/input_tracker.h"

namespace zelvon {

namespace {

const QString kDemoYellow = QStringLiteral("\033[33m");
const QString kDemoGreen = QStringLiteral("\033[32m");
const QString kDemoBlue = QStringLiteral("\033[34m");
const QString kDemoRed = QStringLiteral("\033[31m");
const QString kDemoBold = QStringLiteral("\033[1m");
const QString kDemoBoldBlue = QStringLiteral("\033[1;34m");
const QString kDemoReset = QStringLiteral("\033[0m");
// 2J erases the screen but leaves the cursor where it is, so H then moves it to the top left.
const QString kDemoClearScreen = QStringLiteral("\033[2J\033[H");
const QString kDemoCrLf = QStringLiteral("\r\n");

// A trailing slash marks a folder: ls colours such a name, and completion adds no space after it.
const std::vector<QString>& demoFileNames() {
    static const std::vector<QString> names = {QStringLiteral("app/"), QStringLiteral("deploy.sh"),
                                               QStringLiteral("notes.txt"), QStringLiteral("releases/")};
    return names;
}

QString joinDemoWords(const std::vector<QString>& words, const QString& separator) {
    QStringList list(words.begin(), words.end());
    return list.join(separator);
}

} // namespace

const std::vector<QString>& DemoShellTransport::commandNames() {
    static const std::vector<QString> names = {
        QStringLiteral("cat"),   QStringLiteral("clear"),  QStringLiteral("date"),    QStringLiteral("echo"),
        QStringLiteral("exit"),  QStringLiteral("help"),   QStringLiteral("history"), QStringLiteral("hostname"),
        QStringLiteral("ls"),    QStringLiteral("ping"),   QStringLiteral("pwd"),     QStringLiteral("tail"),
        QStringLiteral("uname"), QStringLiteral("uptime"), QStringLiteral("whoami")};
    return names;
}

// A null clock selects the default one. The clock is kept by reference, so one passed in must
// outlive the transport.
DemoShellTransport::DemoShellTransport(Server server, Clock* clock, QObject* parent)
    : TerminalTransport(parent)
    , _server(std::move(server))
    , _clock(clock ? *clock : Clock::defaultClock()) {}

DemoShellTransport::~DemoShellTransport() = default;

QCoro::Task<> DemoShellTransport::connect(int, int) {
    // The transport may be destroyed during the sleep, so self is tested before the member _closed
    // is read.
    QPointer<DemoShellTransport> self(this);
    co_await _clock.sleep(std::chrono::duration_cast<Microseconds>(kBannerDelay));
    if (!self || _closed)
        co_return;
    print(kDemoYellow + QStringLiteral("Zelvon demo shell") + kDemoReset +
          QStringLiteral(" \u2014 nothing here touches a real server.") + kDemoCrLf + QStringLiteral("Type ") +
          kDemoBold + QStringLiteral("help") + kDemoReset + QStringLiteral(" for commands. Try ") + kDemoBold +
          QStringLiteral("ping") + kDemoReset +
          QStringLiteral(" then Ctrl+C, or Ctrl+S / Ctrl+Q to pause and resume output.") + kDemoCrLf + kDemoCrLf +
          prompt());
}

void DemoShellTransport::resize(int, int) {}

// Sets _closed before finish, so keys left in the current write and a banner still waiting on its
// delay do nothing more.
void DemoShellTransport::close() {
    _closed = true;
    _timer.cancel();
    _running = false;
    finish();
}

void DemoShellTransport::print(const QString& text) {
    if (text.isEmpty())
        return;
    // Held text keeps its order and comes out as one piece on Ctrl+Q. This also covers the echo of
    // typed keys and prompts.
    if (_paused) {
        _held += text;
        return;
    }
    if (isOutputClosed())
        return;
    emitOutput(text.toUtf8());
}

QString DemoShellTransport::prompt() const {
    return kDemoGreen + _server.username + QLatin1Char('@') + _server.name + kDemoReset + QLatin1Char(':') + kDemoBlue +
           QLatin1Char('~') + kDemoReset + QStringLiteral("$ ");
}

// Returns to the first column and erases to the end of the row, so a shorter line leaves no
// remains of a longer one.
void DemoShellTransport::redraw() {
    print(QStringLiteral("\r\033[K") + prompt() + _line);
}

void DemoShellTransport::write(std::string_view bytes) {
    if (_closed)
        return;
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // A chunk that starts with escape is taken whole as one special key; anything but the up and
    // down arrows is dropped, so its remaining characters are not typed into the line.
    if (text.startsWith(QLatin1Char('\033'))) {
        if (_running)
            return;
        // Terminals send arrows as ESC [ in normal mode and ESC O in application cursor mode, so
        // both forms are accepted.
        if (text == QStringLiteral("\033[A") || text == QStringLiteral("\033OA"))
            recall(-1);
        else if (text == QStringLiteral("\033[B") || text == QStringLiteral("\033OB"))
            recall(1);
        return;
    }
    for (char32_t key : text.toUcs4()) {
        // A key earlier in the same chunk can close the shell: after "exit\rls\r" the ls is not
        // run.
        if (_closed)
            return;
        handleKey(key);
    }
}

// The cursor ranges from 0 to the history size, where the size stands for a blank new line. With
// three entries it starts at 3; up gives 2, the newest, and a further down from 3 is ignored. The
// signed index lets a step below 0 be seen.
void DemoShellTransport::recall(int delta) {
    const long long index = static_cast<long long>(_historyCursor) + delta;
    if (index < 0 || index > static_cast<long long>(_history.size()))
        return;
    _historyCursor = static_cast<std::size_t>(index);
    _line = _historyCursor == _history.size() ? QString() : _history[_historyCursor];
    redraw();
}

// Completes the text after the last space: the first word from the command names, later words from
// the file names. "cat n" appends "otes.txt " and "cat r" appends "eleases/", while "h" fits help,
// history and hostname, so these are listed and the line is drawn again. Without a match nothing
// happens.
void DemoShellTransport::complete() {
    const qsizetype space = _line.lastIndexOf(QLatin1Char(' '));
    const QString word = space < 0 ? _line : _line.mid(space + 1);
    const std::vector<QString>& pool = space < 0 ? commandNames() : demoFileNames();
    std::vector<QString> candidates;
    for (const QString& candidate : pool)
        if (candidate.startsWith(word))
            candidates.push_back(candidate);
    if (candidates.size() == 1) {
        QString appended = candidates.front().mid(word.size());
        if (!candidates.front().endsWith(QLatin1Char('/')))
            appended += QLatin1Char(' ');
        _line += appended;
        print(appended);
    } else if (candidates.size() > 1) {
        print(kDemoCrLf + joinDemoWords(candidates, QStringLiteral("  ")) + kDemoCrLf + prompt() + _line);
    }
}

void DemoShellTransport::handleKey(char32_t key) {
    // Ctrl+C, Ctrl+Q and Ctrl+S are handled ahead of the _running test below, so they also work
    // while ping or tail is printing.
    if (key == 3) {
        if (_running) {
            stopCommand();
            // _pendingText is the closing line a repeating command left for its interruption: the
            // statistics heading for ping, nothing for tail.
            print(QStringLiteral("^C") + kDemoCrLf + _pendingText + prompt());
            _pendingText.clear();
        } else {
            _line.clear();
            print(QStringLiteral("^C") + kDemoCrLf + prompt());
        }
        return;
    }
    if (key == 17) {
        // The pause must end before the held text is printed, or print would put it straight back
        // into _held.
        _paused = false;
        const QString held = std::exchange(_held, QString());
        print(held);
        return;
    }
    if (key == 19) {
        _paused = true;
        return;
    }
    // Other keys typed during a repeating command are discarded, not queued for the next prompt.
    if (_running)
        return;
    switch (key) {
    case 4:
        // Ctrl+D logs out on an empty line only; with text on the line it does nothing.
        if (_line.isEmpty()) {
            print(QStringLiteral("logout") + kDemoCrLf);
            close();
        }
        return;
    case 8:
    case 127:
        if (!_line.isEmpty()) {
            _line.chop(1);
            // Backspace only moves the cursor, so a space overwrites the character and a second
            // backspace steps back again.
            print(QStringLiteral("\b \b"));
        }
        return;
    case 9:
        complete();
        return;
    case 10:
    case 13: {
        print(kDemoCrLf);
        const QString command = _line.trimmed();
        // The line is emptied before the command runs, so the next prompt starts blank.
        _line.clear();
        if (!command.isEmpty())
            _history.push_back(command);
        // The command is stored before it runs, so history lists itself too. The cursor returns to
        // the place past the newest entry, and the next up arrow recalls this command.
        _historyCursor = _history.size();
        runCommand(command);
        return;
    }
    case 12:
        print(kDemoClearScreen + prompt() + _line);
        return;
    case 21:
        _line.clear();
        redraw();
        return;
    case 23:
        _line = deleteLastWord(_line);
        redraw();
        return;
    default:
        break;
    }
    // Control characters without a case above are neither stored nor echoed.
    if (key < 32)
        return;
    const QString character = QString::fromUcs4(&key, 1);
    _line += character;
    print(character);
}

void DemoShellTransport::startRepeating(std::chrono::milliseconds interval) {
    _running = true;
    _interval = interval;
    scheduleTick();
}

// Each timer fires once and arms its successor, which keeps the repetition going. The successor is
// armed before _tick runs, so _timer already refers to it if the work cancels the timer. The test
// of _running and _closed ends the chain.
void DemoShellTransport::scheduleTick() {
    _timer = _clock.schedule(std::chrono::duration_cast<Microseconds>(_interval), [this] {
        if (!_running || _closed)
            return;
        scheduleTick();
        if (_tick)
            _tick();
    });
}

void DemoShellTransport::stopCommand() {
    _timer.cancel();
    _running = false;
    _tick = nullptr;
}

// Handles the commands that close the shell or keep running; the rest go to commandOutput.
// Arguments are joined again with single spaces, so "echo a   b" prints "a b".
void DemoShellTransport::runCommand(const QString& command) {
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList parts = command.split(whiteSpace, Qt::SkipEmptyParts);
    const QString name = parts.isEmpty() ? QString() : parts.front();
    const QString arguments = parts.mid(1).join(QLatin1Char(' '));

    if (name == QStringLiteral("exit") || name == QStringLiteral("logout")) {
        print(QStringLiteral("logout") + kDemoCrLf);
        close();
        return;
    }
    if (name == QStringLiteral("ping")) {
        const QString host = arguments.isEmpty() ? QStringLiteral("localhost") : arguments;
        print(QStringLiteral("PING ") + host + QStringLiteral(": 56 data bytes") + kDemoCrLf);
        // Set now but printed only when Ctrl+C stops the command.
        _pendingText = QStringLiteral("--- ") + host + QStringLiteral(" ping statistics ---") + kDemoCrLf;
        // The counter belongs to this run's closure, so a later ping starts again at 1.
        auto sequence = std::make_shared<int>(0);
        _tick = [this, host, sequence] {
            const int seq = ++*sequence;
            // Gives varying but repeatable times from 11 to 19 ms: sequence 1 gives 11 + 7 = 18,
            // sequence 2 gives 11 + 14 % 9 = 16.
            const int time = 11 + ((7 * seq) % 9);
            print(QStringLiteral("64 bytes from ") + host + QStringLiteral(": icmp_seq=") + QString::number(seq) +
                  QStringLiteral(" ttl=57 time=") + QString::number(time) + QStringLiteral(".0 ms") + kDemoCrLf);
        };
        // Returns without a prompt, which comes with Ctrl+C. The first reply appears after a full
        // interval.
        startRepeating(kPingInterval);
        return;
    }
    if (name == QStringLiteral("tail")) {
        _pendingText.clear();
        auto index = std::make_shared<int>(0);
        _tick = [this, index] {
            static const QStringList lines = {
                kDemoGreen + QStringLiteral("INFO") + kDemoReset + QStringLiteral("  GET /health 200 3ms"),
                kDemoGreen + QStringLiteral("INFO") + kDemoReset + QStringLiteral("  POST /api/login 200 41ms"),
                kDemoYellow + QStringLiteral("WARN") + kDemoReset + QStringLiteral("  slow query (812ms) users.index"),
                kDemoGreen + QStringLiteral("INFO") + kDemoReset + QStringLiteral("  GET /api/vault/items 200 18ms"),
                kDemoRed + QStringLiteral("ERROR") + kDemoReset + QStringLiteral(" upstream timed out, retrying")};
            // Cycles through the five lines, so the sixth tick prints the first one again.
            print(lines.at((*index)++ % lines.size()) + kDemoCrLf);
        };
        startRepeating(kTailInterval);
        return;
    }
    bool handled = true;
    const QString output = commandOutput(name, arguments, handled);
    if (!output.isEmpty())
        print(output + kDemoCrLf);
    print(prompt());
}

// Answers the text without a final line break, which runCommand adds. An unknown name yields the
// "command not found" message.
QString DemoShellTransport::commandOutput(const QString& name, const QString& arguments, bool& handled) {
    handled = true;
    if (name.isEmpty())
        return {};
    if (name == QStringLiteral("help")) {
        return QStringLiteral("Commands: ") + joinDemoWords(commandNames(), QStringLiteral(", ")) + kDemoCrLf +
               QStringLiteral("Keys: Tab completes, Up/Down recall history, Ctrl+C interrupts,") + kDemoCrLf +
               QStringLiteral("      Ctrl+D logs out, Ctrl+L clears, Ctrl+U / Ctrl+W erase,") + kDemoCrLf +
               QStringLiteral("      Ctrl+S pauses output and Ctrl+Q resumes it.");
    }
    if (name == QStringLiteral("ls")) {
        QStringList shown;
        for (const QString& file : demoFileNames())
            shown << (file.endsWith(QLatin1Char('/')) ? kDemoBoldBlue + file + kDemoReset : file);
        return shown.join(QStringLiteral("  "));
    }
    if (name == QStringLiteral("pwd"))
        return QStringLiteral("/home/") + _server.username;
    if (name == QStringLiteral("whoami"))
        return _server.username;
    if (name == QStringLiteral("hostname"))
        return _server.host;
    if (name == QStringLiteral("date")) {
        const auto micros = _clock.now().time_since_epoch().count();
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime();
        QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        // Qt's format stops at milliseconds, so the remaining microseconds are appended as three
        // padded digits: 123456 microseconds past the second shows as .123456, and 123000 as .123.
        const auto extra = ((micros % 1000) + 1000) % 1000;
        if (extra != 0)
            text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
        return text;
    }
    if (name == QStringLiteral("uname"))
        return QStringLiteral("Linux ") + _server.name + QStringLiteral(" 6.8.0-demo x86_64 GNU/Linux");
    if (name == QStringLiteral("uptime"))
        return QStringLiteral(" up 42 days,  3:14,  1 user,  load average: 0.08, 0.12, 0.10");
    if (name == QStringLiteral("echo"))
        return arguments;
    if (name == QStringLiteral("history")) {
        QStringList lines;
        // Numbers start at 1 and are right-aligned to four places, so the commands line up.
        for (std::size_t i = 0; i < _history.size(); ++i)
            lines << QStringLiteral("%1").arg(static_cast<qulonglong>(i + 1), 4) + QStringLiteral("  ") + _history[i];
        return lines.join(kDemoCrLf);
    }
    if (name == QStringLiteral("cat")) {
        if (arguments == QStringLiteral("notes.txt"))
            return QStringLiteral("Rotate the deploy key every quarter.");
        if (arguments == QStringLiteral("deploy.sh"))
            return QStringLiteral("#!/bin/sh") + kDemoCrLf + QStringLiteral("set -e") + kDemoCrLf +
                   QStringLiteral("echo \"Deploying...\"");
        if (arguments.isEmpty())
            return QStringLiteral("cat: missing file operand");
        return QStringLiteral("cat: ") + arguments + QStringLiteral(": No such file or directory");
    }
    if (name == QStringLiteral("clear")) {
        // Printed here and answered as empty, so no line break follows and the prompt lands on the
        // top row.
        print(kDemoClearScreen);
        return {};
    }
    handled = false;
    return QStringLiteral("sh: ") + name + QStringLiteral(": command not found");
}

} // namespace zelvon
